#include "cli/service/PublicMaterialFileWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "cert/x509/CertificateCodec.h"
#include "cli/failure/CliUserMessageException.h"
#include "support/FaultyFileOperations.h"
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
    failure::CliFailureReason reason;
    std::string hint;
};

using testing::FaultyFileOperations;
using testing::FileStep;

class PublicMaterialFileWriterTest : public ::testing::Test {
  protected:
    template <class Call>
    std::optional<Refusal> refusal(Call call) {
        try {
            call();
        } catch (const failure::CliUserMessageException& e) {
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
                        failure::CliFailureReason::CERTIFICATE_MATERIAL, materialHint};
    const Refusal notPublic{"Server response was not public PEM certificate material",
                            failure::CliFailureReason::CERTIFICATE_MATERIAL, contentHint};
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
    const Refusal invalid{"Output directory or filename is invalid", failure::CliFailureReason::USER_INPUT,
                          locationHint};
    const Refusal outside{"Output path is invalid", failure::CliFailureReason::USER_INPUT, locationHint};
    const Refusal unusable{"Output filename is invalid", failure::CliFailureReason::USER_INPUT, locationHint};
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
                   failure::CliFailureReason::FILESYSTEM, overwriteHint});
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
                   failure::CliFailureReason::FILESYSTEM, writeHint});
    EXPECT_EQ(testing::listNames(out), std::vector<std::string>{});
}

TEST_F(PublicMaterialFileWriterTest, WritesThroughAFreshTemporaryFileInTheDirectory) {
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        fs::remove_all(out);
        FaultyFileOperations files;
        PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", force, files);
        ASSERT_EQ(files.temporaries().size(), 1u);
        const fs::path temporary = files.temporaries()[0];
        EXPECT_EQ(temporary.parent_path(), out);
        EXPECT_TRUE(std::regex_match(temporary.filename().string(),
                                     std::regex(R"(\.keldrow-public-[A-Za-z0-9]{6}\.tmp)")))
            << temporary;
        // Only a forced write may replace; otherwise the move itself refuses.
        const std::string move = force ? "move-atomically" : "move-no-replace";
        const std::vector<std::string> expected =
            force ? std::vector<std::string>{"create-directories", "write-temporary", move, "sync-directory"}
                  : std::vector<std::string>{"create-directories", "status", "write-temporary", move,
                                             "sync-directory"};
        EXPECT_EQ(files.stepNames(), expected);
        EXPECT_EQ(testing::listNames(out), std::vector<std::string>{"leaf.crt.pem"});
    }
}

// Another process creates the target between the check and the move: without
// force it stays as that process wrote it.
TEST_F(PublicMaterialFileWriterTest, NeverOverwritesEvenInARace) {
    FaultyFileOperations files;
    files.beforeStep = [&](FileStep step, const fs::path&) {
        if (step == FileStep::WRITE_TEMPORARY) {
            testing::writeFile(target, "the other process");
        }
    };
    expectRefusal(
        refusal([&] { PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", false, files); }),
        {"Unable to write public certificate material to " + target.string(),
         failure::CliFailureReason::FILESYSTEM, writeHint});
    EXPECT_EQ(testing::readFile(target), "the other process");
    EXPECT_EQ(testing::listNames(out), std::vector<std::string>{"leaf.crt.pem"});
}

TEST_F(PublicMaterialFileWriterTest, InputOutputFailuresLeaveNoTemporaryFile) {
    const std::vector<std::pair<std::string, FileStep>> cases = {
        {"directory", FileStep::CREATE_DIRECTORIES},
        {"existence check", FileStep::STATUS},
        {"temporary file", FileStep::WRITE_TEMPORARY},
        {"move", FileStep::MOVE_NO_REPLACE},
    };
    for (const auto& [name, step] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(out);
        FaultyFileOperations files;
        files.failAt(step);
        try {
            PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", false, files);
            ADD_FAILURE() << "accepted";
        } catch (const failure::CliUserMessageException& e) {
            EXPECT_EQ(e.what(), "Unable to write public certificate material to " + target.string());
            EXPECT_EQ(e.reason(), failure::CliFailureReason::FILESYSTEM);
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
    FaultyFileOperations files;
    files.failAt(FileStep::MOVE_NO_REPLACE);
    files.failAt(FileStep::REMOVE);
    EXPECT_TRUE(refusal([&] { PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", false, files); }));
    EXPECT_EQ(files.stepNames().back(), "remove");
}

// The file is complete and in place when the directory flush fails: the write
// succeeded.
TEST_F(PublicMaterialFileWriterTest, AFailedDirectoryFlushStillReportsTheWrite) {
    FaultyFileOperations files;
    files.failAt(FileStep::SYNC_DIRECTORY);
    EXPECT_EQ(PublicMaterialFileWriter::writePem(pem, out, "leaf.crt.pem", false, files), target);
    EXPECT_EQ(testing::readFile(target), pem);
}

}  // namespace
}  // namespace keldrow::cli::service
