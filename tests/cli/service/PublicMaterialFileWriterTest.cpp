#include "cli/service/PublicMaterialFileWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "cert/x509/CertificateCodec.h"
#include "cli/CliUserMessageException.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

namespace keldrow::cli::service {
namespace {

namespace fs = std::filesystem;

const std::string materialHint = "Check the backend diagnostics before retrying the command.";
const std::string contentHint =
    "Do not install the response; inspect the backend diagnostics before retrying.";
const std::string locationHint = "Provide a normal --out-dir and let the CLI select the public filename.";
const std::string overwriteHint =
    "Use a different --out-dir, or repeat the command with --force after verifying the certificate.";
const std::string writeHint = "Check that the output directory is writable and try again.";

struct Refusal {
    std::string message;
    CliFailureReason reason;
    std::string hint;
};

// The real file system, with any step replaceable and every step recorded.
class ScriptedFileSystem : public PublicMaterialFileSystem {
  public:
    std::function<void(const fs::path&)> onCreateDirectories;
    std::function<std::optional<bool>(const fs::path&)> onExists;
    std::function<void(const fs::path&)> onCreateExclusive;
    std::function<void(const fs::path&)> onWrite;
    std::function<void(const fs::path&, const fs::path&, bool, bool)> onMove;
    std::function<void(const fs::path&)> onRemove;
    mutable std::vector<std::string> calls;
    mutable std::vector<fs::path> temporaries;

    void createDirectories(const fs::path& directory) const override {
        calls.push_back("createDirectories");
        if (onCreateDirectories) {
            onCreateDirectories(directory);
        }
        PublicMaterialFileSystem::createDirectories(directory);
    }
    bool exists(const fs::path& path) const override {
        calls.push_back("exists");
        if (onExists) {
            if (const std::optional<bool> answer = onExists(path)) {
                return *answer;
            }
        }
        return PublicMaterialFileSystem::exists(path);
    }
    void createExclusive(const fs::path& path) const override {
        calls.push_back("createExclusive");
        temporaries.push_back(path);
        if (onCreateExclusive) {
            onCreateExclusive(path);
        }
        PublicMaterialFileSystem::createExclusive(path);
    }
    void write(const fs::path& path, std::string_view bytes) const override {
        calls.push_back("write");
        if (onWrite) {
            onWrite(path);
        }
        PublicMaterialFileSystem::write(path, bytes);
    }
    void move(const fs::path& source, const fs::path& target, bool replaceExisting,
              bool atomic) const override {
        calls.push_back(std::string("move") + (atomic ? " atomic" : " plain") +
                        (replaceExisting ? " replace" : ""));
        if (onMove) {
            onMove(source, target, replaceExisting, atomic);
        }
        PublicMaterialFileSystem::move(source, target, replaceExisting, atomic);
    }
    bool remove(const fs::path& path) const override {
        calls.push_back("remove");
        if (onRemove) {
            onRemove(path);
        }
        return PublicMaterialFileSystem::remove(path);
    }
};

[[noreturn]] void ioFailure(const fs::path& path) {
    throw fs::filesystem_error("injected failure", path, std::make_error_code(std::errc::io_error));
}

class PublicMaterialFileWriterTest : public ::testing::Test {
  protected:
    template <class Call>
    std::optional<Refusal> refusal(Call call) {
        try {
            call();
        } catch (const CliUserMessageException& e) {
            EXPECT_TRUE(e.expected());
            return Refusal{e.what(), e.reason(), e.nextAction().value_or("<none>")};
        }
        return std::nullopt;
    }

    void expectRefusal(const std::optional<Refusal>& actual, const Refusal& expected) {
        ASSERT_TRUE(actual.has_value()) << "accepted";
        EXPECT_EQ(actual->message, expected.message);
        EXPECT_EQ(actual->reason, expected.reason);
        EXPECT_EQ(actual->hint, expected.hint);
    }

    static unsigned mode(const fs::path& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_mode & 07777;
    }

    testing::TempDirectory dir;
    std::string pem = cert::x509::CertificateCodec::toPem(testing::makeCertificate(), "\n");
    fs::path out = dir / "out";
    fs::path target = dir / "out" / "leaf.crt.pem";
};

TEST_F(PublicMaterialFileWriterTest, WritesAnOwnerOnlyFileAndNothingElse) {
    const fs::path written =
        PublicMaterialFileWriter::writePem(pem, dir / "out" / "." / "deep" / "..", "leaf.crt.pem", false);
    EXPECT_EQ(written, target);
    EXPECT_EQ(testing::readFile(target), pem);
    EXPECT_EQ(mode(target), 0600u);
    // The directory is normalised before anything is created: no "deep".
    EXPECT_EQ(testing::listNames(out), std::vector<std::string>{"leaf.crt.pem"});
    EXPECT_EQ(cert::x509::CertificateCodec::read(target), cert::x509::CertificateCodec::read(pem));
}

TEST_F(PublicMaterialFileWriterTest, CreatesMissingDirectoriesAndRelativeOnes) {
    const testing::WorkingDirectory inside(dir.path());
    const fs::path written = PublicMaterialFileWriter::writePem(pem, fs::path("a/b/c"), "root.pem", false);
    EXPECT_EQ(written, dir / "a" / "b" / "c" / "root.pem");
    EXPECT_TRUE(fs::is_regular_file(written));
}

TEST_F(PublicMaterialFileWriterTest, EndsTheTextWithOneLineBreakWhenItHasNone) {
    const std::string body = pem.substr(0, pem.size() - 1);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {body, body + "\n"},
        {body + "\n", body + "\n"},
        {body + "\r", body + "\r"},
        {body + "\r\n", body + "\r\n"},
        {body + "\n\n", body + "\n\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const fs::path written =
            PublicMaterialFileWriter::writePem(cases[i].first, out, "c" + std::to_string(i), false);
        EXPECT_EQ(testing::readFile(written), cases[i].second);
    }
}

TEST_F(PublicMaterialFileWriterTest, RefusesMaterialBeforeLookingAtPaths) {
    const Refusal empty{"Server returned empty public certificate material",
                        CliFailureReason::CERTIFICATE_MATERIAL, materialHint};
    const Refusal notPublic{"Server response was not public PEM certificate material",
                            CliFailureReason::CERTIFICATE_MATERIAL, contentHint};
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::vector<std::pair<std::string, Refusal>> cases = {
        {"", empty},
        {"hello\n", notPublic},
        {begin + "MIIB\n", notPublic},
        {"MIIB\n-----END CERTIFICATE-----\n", notPublic},
        {pem + "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n", notPublic},
        {"-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----\n" + pem, notPublic},
        {pem + "# PRIVATE KEY removed\n", notPublic},
        {"-----BEGIN certificate-----\nMIIB\n-----END certificate-----\n", notPublic},
    };
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(bytes.substr(0, 40));
        // Neither a directory nor a name: the material is judged first.
        expectRefusal(
            refusal([&] { PublicMaterialFileWriter::writePem(bytes, std::nullopt, std::nullopt, false); }),
            expected);
    }
    EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{});
    // The test is case-sensitive: lower-case words are text like any other.
    EXPECT_NO_THROW(
        PublicMaterialFileWriter::writePem(pem + "# no private key here\n", out, "ok.pem", false));
}

TEST_F(PublicMaterialFileWriterTest, RefusesNamesThatAreNotOneFileInTheDirectory) {
    const Refusal invalid{"Output directory or filename is invalid", CliFailureReason::USER_INPUT,
                          locationHint};
    const Refusal outside{"Output path is invalid", CliFailureReason::USER_INPUT, locationHint};
    const Refusal unusable{"Output filename is invalid", CliFailureReason::USER_INPUT, locationHint};
    const std::vector<std::tuple<std::optional<fs::path>, std::optional<std::string>, Refusal>> cases = {
        {std::nullopt, "a.pem", invalid},
        {out, std::nullopt, invalid},
        {out, "", invalid},
        {out, " \t ", invalid},
        {out, "a/b.pem", invalid},
        {out, "../a.pem", invalid},
        {out, "/", invalid},
        {out, "/etc/cert.pem", invalid},
        {out, "..", outside},
        {out, ".", outside},
        {out, "/cert.pem", outside},
        {out, std::string("a\0b.pem", 7), unusable},
    };
    for (const auto& [directory, name, expected] : cases) {
        SCOPED_TRACE(name ? *name : "<absent>");
        expectRefusal(refusal([&] { PublicMaterialFileWriter::writePem(pem, directory, name, false); }),
                      expected);
    }
    // Nothing was touched, not even the directory.
    EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{});
}

TEST_F(PublicMaterialFileWriterTest, NeverOverwritesWithoutForce) {
    fs::create_directories(out);
    testing::writeFile(target, "existing");
    expectRefusal(refusal([&] { PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", false); }),
                  {"Refusing to overwrite existing public material: " + target.string(),
                   CliFailureReason::FILESYSTEM, overwriteHint});
    EXPECT_EQ(testing::readFile(target), "existing");
    EXPECT_EQ(testing::listNames(out), std::vector<std::string>{"leaf.crt.pem"});

    EXPECT_EQ(PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", true), target);
    EXPECT_EQ(testing::readFile(target), pem);
    EXPECT_EQ(mode(target), 0600u);
    EXPECT_EQ(testing::listNames(out), std::vector<std::string>{"leaf.crt.pem"});
}

TEST_F(PublicMaterialFileWriterTest, ALinkAtTheTargetCountsAsExistingAndForceReplacesOnlyTheLink) {
    fs::create_directories(out);
    testing::writeFile(dir / "elsewhere.pem", "keep me");
    fs::create_symlink(dir / "elsewhere.pem", target);
    EXPECT_TRUE(refusal([&] { PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", false); }));
    PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", true);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(testing::readFile(target), pem);
    EXPECT_EQ(testing::readFile(dir / "elsewhere.pem"), "keep me");
}

TEST_F(PublicMaterialFileWriterTest, TextOutsideUsAsciiFailsTheWriteAndLeavesNoTemporaryFile) {
    const std::string bytes = pem + "# caf\xc3\xa9\n";
    expectRefusal(refusal([&] { PublicMaterialFileWriter::writePem(bytes, out, "leaf.crt.pem", false); }),
                  {"Unable to write public certificate material to " + target.string(),
                   CliFailureReason::FILESYSTEM, writeHint});
    EXPECT_EQ(testing::listNames(out), std::vector<std::string>{});
}

TEST_F(PublicMaterialFileWriterTest, TemporaryFilesAreFreshlyNamedInTheDirectory) {
    ScriptedFileSystem files;
    bool collided = false;
    files.onCreateExclusive = [&](const fs::path& path) {
        if (!collided) {
            collided = true;
            throw fs::filesystem_error("taken", path, std::make_error_code(std::errc::file_exists));
        }
    };
    PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", false, files);
    ASSERT_EQ(files.temporaries.size(), 2u);
    EXPECT_NE(files.temporaries[0], files.temporaries[1]);
    const std::regex name(
        R"(\.keldrow-public-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}[0-9]{1,20}\.tmp)");
    for (const fs::path& temporary : files.temporaries) {
        EXPECT_EQ(temporary.parent_path(), out);
        EXPECT_TRUE(std::regex_match(temporary.filename().string(), name)) << temporary;
    }
    EXPECT_EQ(files.calls, (std::vector<std::string>{"createDirectories", "exists", "createExclusive",
                                                     "createExclusive", "write", "move atomic"}));
    EXPECT_EQ(testing::listNames(out), std::vector<std::string>{"leaf.crt.pem"});
}

TEST_F(PublicMaterialFileWriterTest, FallsBackToAPlainMoveWithoutAtomicMoves) {
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        ScriptedFileSystem files;
        files.onMove = [](const fs::path& source, const fs::path& destination, bool, bool atomic) {
            if (atomic) {
                throw AtomicMoveNotSupported("no atomic moves here", source, destination,
                                             std::make_error_code(std::errc::operation_not_supported));
            }
        };
        const fs::path written = PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", force, files);
        EXPECT_EQ(testing::readFile(written), pem);
        EXPECT_EQ(mode(written), 0600u);
        const std::string replace = force ? " replace" : "";
        EXPECT_EQ(std::vector<std::string>(files.calls.end() - 2, files.calls.end()),
                  (std::vector<std::string>{"move atomic" + replace, "move plain" + replace}));
        EXPECT_EQ(testing::listNames(out), std::vector<std::string>{"leaf.crt.pem"});
    }
}

// Another process creates the target between the check and the move: without
// force it stays as that process wrote it, on either kind of move.
TEST_F(PublicMaterialFileWriterTest, NeverOverwritesEvenInARace) {
    for (const bool atomicMoves : {true, false}) {
        SCOPED_TRACE(atomicMoves ? "atomic" : "plain");
        fs::remove_all(out);
        ScriptedFileSystem files;
        files.onExists = [&](const fs::path& path) -> std::optional<bool> {
            testing::writeFile(path, "the other process");
            return false;
        };
        files.onMove = [&](const fs::path& source, const fs::path& destination, bool, bool atomic) {
            if (atomic && !atomicMoves) {
                throw AtomicMoveNotSupported("no atomic moves here", source, destination,
                                             std::make_error_code(std::errc::operation_not_supported));
            }
        };
        expectRefusal(
            refusal([&] { PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", false, files); }),
            {"Unable to write public certificate material to " + target.string(),
             CliFailureReason::FILESYSTEM, writeHint});
        EXPECT_EQ(testing::readFile(target), "the other process");
        EXPECT_EQ(testing::listNames(out), std::vector<std::string>{"leaf.crt.pem"});
    }
}

TEST_F(PublicMaterialFileWriterTest, InputOutputFailuresLeaveNoTemporaryFile) {
    struct Case {
        std::string name;
        std::function<void(ScriptedFileSystem&)> inject;
    };
    const std::vector<Case> cases = {
        {"directory", [](ScriptedFileSystem& f) { f.onCreateDirectories = ioFailure; }},
        {"existence check",
         [](ScriptedFileSystem& f) {
             f.onExists = [](const fs::path& p) -> std::optional<bool> { ioFailure(p); };
         }},
        {"temporary file", [](ScriptedFileSystem& f) { f.onCreateExclusive = ioFailure; }},
        {"write", [](ScriptedFileSystem& f) { f.onWrite = ioFailure; }},
        {"move",
         [](ScriptedFileSystem& f) {
             f.onMove = [](const fs::path& s, const fs::path&, bool, bool) { ioFailure(s); };
         }},
        {"plain move after the atomic one was refused",
         [](ScriptedFileSystem& f) {
             f.onMove = [](const fs::path& s, const fs::path& t, bool, bool atomic) {
                 if (atomic) {
                     throw AtomicMoveNotSupported("no atomic moves", s, t,
                                                  std::make_error_code(std::errc::operation_not_supported));
                 }
                 ioFailure(s);
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        ScriptedFileSystem files;
        c.inject(files);
        try {
            PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", false, files);
            ADD_FAILURE() << "accepted";
        } catch (const CliUserMessageException& e) {
            EXPECT_EQ(e.what(), "Unable to write public certificate material to " + target.string());
            EXPECT_EQ(e.reason(), CliFailureReason::FILESYSTEM);
            EXPECT_EQ(e.nextAction(), writeHint);
            EXPECT_NE(util::causeOf(e), nullptr);
        }
        EXPECT_FALSE(fs::exists(target));
        if (fs::exists(out)) {
            EXPECT_EQ(testing::listNames(out), std::vector<std::string>{});
        }
    }
}

TEST_F(PublicMaterialFileWriterTest, AFailedCleanUpDoesNotHideTheFailure) {
    ScriptedFileSystem files;
    files.onWrite = ioFailure;
    files.onRemove = ioFailure;
    EXPECT_TRUE(refusal([&] { PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", false, files); }));
    EXPECT_EQ(files.calls.back(), "remove");
}

TEST(PublicMaterialFileSystemTest, MovesByTheTable) {
    struct Case {
        bool replaceExisting;
        bool atomic;
        bool targetExists;
        bool moved;
    };
    const std::vector<Case> cases = {
        {true, true, false, true},   {true, true, true, true},    {true, false, false, true},
        {true, false, true, true},   {false, true, false, true},  {false, true, true, false},
        {false, false, false, true}, {false, false, true, false},
    };
    const PublicMaterialFileSystem& files = PublicMaterialFileSystem::posix();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "replace=" << c.replaceExisting << " atomic=" << c.atomic
                                          << " exists=" << c.targetExists);
        const testing::TempDirectory dir;
        files.createExclusive(dir / "source");
        files.write(dir / "source", "new");
        if (c.targetExists) {
            testing::writeFile(dir / "target", "old");
        }
        if (c.moved) {
            files.move(dir / "source", dir / "target", c.replaceExisting, c.atomic);
            EXPECT_EQ(testing::readFile(dir / "target"), "new");
            EXPECT_FALSE(fs::exists(dir / "source"));
        } else {
            try {
                files.move(dir / "source", dir / "target", c.replaceExisting, c.atomic);
                ADD_FAILURE() << "moved";
            } catch (const fs::filesystem_error& e) {
                EXPECT_EQ(e.code(), std::errc::file_exists);
            }
            EXPECT_EQ(testing::readFile(dir / "target"), "old");
            EXPECT_EQ(testing::readFile(dir / "source"), "new");
        }
    }
}

TEST(PublicMaterialFileSystemTest, CreatesExclusivelyAndOwnerOnly) {
    const testing::TempDirectory dir;
    const PublicMaterialFileSystem& files = PublicMaterialFileSystem::posix();
    files.createExclusive(dir / "new");
    struct stat status {};
    ::stat((dir / "new").c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    for (const char* name : {"new", "link"}) {
        SCOPED_TRACE(name);
        if (std::string(name) == "link") {
            fs::create_symlink(dir / "nowhere", dir / "link");
        }
        try {
            files.createExclusive(dir / name);
            ADD_FAILURE() << "created";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_exists);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace keldrow::cli::service
