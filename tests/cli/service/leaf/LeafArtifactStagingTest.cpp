/*
 * Exercises the unpacking of a downloaded leaf archive into an output directory, on real temporary
 * directories. Archives are built in memory, handed to stageAndMoveArchive or publish, and the
 * directory listing afterwards is compared in full, so a leftover staging entry fails a test just
 * as a missing file does. The rule behind the tests is that the result appears in one move or not
 * at all: members and added files are prepared first, and the move refuses a name that is taken.
 * Injected file and random sources make the order of steps, failures and generated names
 * observable, and a last test kills the writing process to check the same rule.
 */
#include "cli/service/leaf/LeafArtifactStaging.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/service/leaf/LeafOutputNotDirectoryError.h"
#include "support/FakeRandomSource.h"
#include "support/FaultyFileOperations.h"
#include "support/KillWhileWriting.h"
#include "support/TempDirectory.h"
#include "support/ZipBuilder.h"
#include "util/Errors.h"
#include "util/Uuid.h"

namespace keldrow::cli::service::leaf {
namespace {

namespace fs = std::filesystem;
using testing::FakeRandomSource;
using testing::listNames;
using testing::permissionsOf;
using testing::readFile;
using testing::TempDirectory;
using testing::ZipBuilder;

// Mode 0600, compared for equality below, so an extra group or other bit fails as surely as a
// missing owner bit.
constexpr fs::perms ownerReadWrite = fs::perms::owner_read | fs::perms::owner_write;

// A complete archive of exactly `size` bytes: a certificate, then stored padding
// members, each within the member limit.
std::string archiveOfSize(std::size_t size) {
    // The padding is spread over five members, the first padding % 5 of them taking one byte more:
    // 12 bytes become 3, 3, 2, 2 and 2. They are stored without compression, so each byte of
    // padding adds exactly one byte to the archive.
    const auto build = [](std::size_t padding) {
        ZipBuilder zip;
        zip.file("d/leaf-cert.pem", "CERT");
        for (std::size_t i = 0; i < 5; ++i) {
            zip.file("d/pad-" + std::to_string(i), std::string(padding / 5 + (i < padding % 5 ? 1 : 0), 'G'),
                     false);
        }
        return zip.finish();
    };
    // build(0) measures the fixed cost of headers and the certificate, and the rest is filled with
    // padding. The size must be at least that cost, since the unsigned subtraction would otherwise
    // wrap around to a huge number.
    return build(size - build(0).size());
}

// The message of the failure an archive gets, or "" when it is unpacked.
std::string failureOf(const LeafArtifactStaging& staging, std::string_view archive, const fs::path& out) {
    try {
        staging.stageAndMoveArchive(archive, out);
        return "";
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

TEST(LeafArtifactStagingTest, PublishesTheSingleTopLevelDirectoryUnderItsOwnName) {
    const TempDirectory out;
    // Every member lies under leaf-example-1, including the last one once "./a//b" is folded to
    // "a/b", so the archive has a single top-level directory and its name is kept.
    const std::string archive = ZipBuilder()
                                    .file("leaf-example-1/", "")
                                    .file("leaf-example-1/leaf-cert.pem", "CERT")
                                    .file("leaf-example-1/leaf-key.pem", "KEY")
                                    .file("leaf-example-1/localhost.p12", "P12", false)
                                    .file("leaf-example-1/nested/other.p12", "P12")
                                    .file("leaf-example-1/manifest.json", "{}")
                                    .file("leaf-example-1/./a//b", "folded")
                                    .finish();
    const LeafArtifactStaging staging;
    // Neither "new" nor "dir" exists yet: missing parents are created, and the "." does not
    // survive into the returned path.
    const fs::path published = staging.stageAndMoveArchive(archive, out / "new" / "." / "dir");
    EXPECT_EQ(published, out.path() / "new" / "dir" / "leaf-example-1");
    EXPECT_EQ(listNames(out / "new" / "dir"), std::vector<std::string>{"leaf-example-1"});
    EXPECT_EQ(listNames(published), (std::vector<std::string>{"a", "leaf-cert.pem", "leaf-key.pem",
                                                              "localhost.p12", "manifest.json", "nested"}));
    EXPECT_EQ(readFile(published / "leaf-key.pem"), "KEY");
    EXPECT_EQ(readFile(published / "a" / "b"), "folded");  // as zipfile and unzip extract it
    // Keys and key stores are limited to the owner, whether the member was compressed or stored
    // and however deep it lies. The certificate and the manifest stay readable for others.
    EXPECT_EQ(permissionsOf(published / "leaf-key.pem"), ownerReadWrite);
    EXPECT_EQ(permissionsOf(published / "localhost.p12"), ownerReadWrite);
    EXPECT_EQ(permissionsOf(published / "nested" / "other.p12"), ownerReadWrite);
    EXPECT_NE(permissionsOf(published / "leaf-cert.pem") & fs::perms::others_read, fs::perms::none);
    EXPECT_NE(permissionsOf(published / "manifest.json") & fs::perms::others_read, fs::perms::none);
}

TEST(LeafArtifactStagingTest, AnArchiveWithoutOneTopLevelDirectoryGetsAClientName) {
    const FakeRandomSource random;  // bytes 0, 1, 2, ...
    const LeafArtifactStaging staging(util::FileOperations::posix(), random);
    // Four shapes without a single top-level directory: two files, two directories, one lone file,
    // and an archive with no members. The last is still a valid ZIP and gives an empty directory,
    // whereas input of zero bytes is refused in the next test.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {ZipBuilder().file("leaf-cert.pem", "C").file("leaf-key.pem", "K").finish(),
         {"leaf-cert.pem", "leaf-key.pem"}},
        {ZipBuilder().file("one/a", "1").file("two/b", "2").finish(), {"one", "two"}},
        {ZipBuilder().file("only-a-file", "1").finish(), {"only-a-file"}},
        {ZipBuilder().finish(), {}},
    };
    const TempDirectory out;
    std::size_t count = 0;
    for (const auto& [archive, names] : cases) {
        SCOPED_TRACE(count);
        const fs::path published = staging.stageAndMoveArchive(archive, out.path());
        // The prefix "leaf-localhost-" is 15 characters long, hence substr(15) for the UUID; parse
        // throws if the rest is not one.
        EXPECT_TRUE(published.filename().string().starts_with("leaf-localhost-"));
        EXPECT_NO_THROW(util::Uuid::parse(published.filename().string().substr(15)));
        EXPECT_EQ(listNames(published), names);
        // The increment happens inside the comparison, so the trace above shows the index from 0
        // while the expected number of directories starts at 1.
        EXPECT_EQ(listNames(out.path()).size(), ++count);  // a second run makes a second directory
    }
    // This is the fifth generated name. The four before it used 16 random bytes each, 64 in all,
    // so this UUID starts with the bytes 0x40 to 0x43.
    EXPECT_EQ(
        fs::path(staging.stageAndMoveArchive(cases[0].first, out.path())).filename().string().substr(15, 8),
        "40414243");  // the UUID comes from the program's random source
}

TEST(LeafArtifactStagingTest, HostileArchivesAreRefusedAndLeaveNothingBehind) {
    const std::string unsafe = "leaf artifact ZIP contains an unsafe path";
    const std::string duplicate = "leaf artifact ZIP contains a duplicate entry";
    const std::string extract = "Unable to extract leaf artifact ZIP";
    const std::string limit = "leaf artifact ZIP is empty or exceeds the size limit";
    const std::string good = ZipBuilder().file("d/leaf-cert.pem", "CERT").localPart();
    // An escape lands outside the output directory but inside this test's own
    // directory, which goes with the test however it ends.
    const TempDirectory escapes;
    const fs::path escaped = escapes / "escaped";
    // Each member of 2,000,000 zero bytes is smaller than the one used below to break the member
    // limit, and zeros compress to very little. What is too large is the sum of 100,000,000
    // unpacked bytes.
    ZipBuilder bomb;
    for (int i = 0; i < 50; ++i) {
        bomb.file("d/" + std::to_string(i), std::string(2'000'000, '\0'));
    }
    // With one byte of data in each of the 65 members, the sizes are harmless and the number of
    // members is what causes the refusal.
    ZipBuilder crowd;
    for (int i = 0; i < 65; ++i) {
        crowd.file("d/" + std::to_string(i), "x");
    }
    // Each row holds a label, an archive and the exact message. Names are folded before they are
    // compared, so "d/./a" collides with "d/a", and "." collides with the root that already
    // exists. A ".." segment is refused even if the path would stay inside, as in "d/x/../a". The
    // oversized member declares 5 bytes but holds 2,097,153, so the limit has to count what is
    // really unpacked. An archive cut at a member boundary has whole members and lacks only what
    // finish() adds at the end; it is refused so that a shortened download does not pass as
    // complete.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"parent escape", ZipBuilder().file("d/a", "1").file("../x", "evil").finish(), unsafe},
        {"deep escape", ZipBuilder().file("d/../../x", "evil").finish(), unsafe},
        {"absolute", ZipBuilder().file("d/a", "1").file(escaped.string(), "evil").finish(), unsafe},
        {"backslash", ZipBuilder().file("a\\b", "1").finish(), unsafe},
        {"backslash escape", ZipBuilder().file("..\\x", "1").finish(), unsafe},
        {"embedded NUL", ZipBuilder().file(std::string("d/leaf-key.pem\0/../../x", 24), "1").finish(),
         unsafe},
        {"invalid UTF-8", ZipBuilder().add({.name = "d/\xFF\xFE", .data = "1", .madeBy = 0x0314}).finish(),
         unsafe},
        {"duplicate", ZipBuilder().file("d/a", "1").file("d/a", "2").finish(), duplicate},
        {"duplicate after folding", ZipBuilder().file("d/a", "1").file("d/./a", "2").finish(), duplicate},
        // zipfile and unzip drop a ".." segment alone: "d/x/a" to them.
        {"a parent segment inside the top directory", ZipBuilder().file("d/x/../a", "2").finish(), unsafe},
        {"a parent segment at the end", ZipBuilder().file("d/a", "1").file("d/x/..", "2").finish(), unsafe},
        {"the root itself", ZipBuilder().file(".", "1").finish(), duplicate},
        {"a file over a directory", ZipBuilder().file("d/a/b", "1").file("d/a", "2").finish(), duplicate},
        {"a directory under a file", ZipBuilder().file("d/a", "1").file("d/a/b", "2").finish(), extract},
        {"member over its limit",
         ZipBuilder()
             .file("d/a", "1")
             .add({.name = "d/big", .data = std::string(2'097'153, 'z'), .declaredSize = 5})
             .finish(),
         "leaf artifact ZIP entry exceeds the size limit"},
        {"truncated",
         good + ZipBuilder().add({.name = "d/b", .data = "abcdefgh", .cutDataTo = 3}).localPart(), extract},
        {"bad CRC",
         ZipBuilder().file("d/a", "1").add({.name = "d/b", .data = "x", .declaredCrc = 9}).finish(), extract},
        {"not a zip archive", "{\"certificate\": \"broken JSON", extract},
        {"cut at a member boundary", ZipBuilder().file("d/a", "1").file("d/leaf-key.pem", "K").localPart(),
         extract},
        {"empty", "", limit},
        {"one byte too many", archiveOfSize(LeafArtifactStaging::archiveLimit + 1), limit},
        {"members unpacking past the total", bomb.finish(), limit},
        {"too many members", crowd.finish(), limit},
    };
    for (const auto& [label, archive, message] : cases) {
        SCOPED_TRACE(label);
        // The output directory is placed one level below the temporary one, so a member that
        // climbs out of it shows up in the listing of the parent.
        const TempDirectory out;
        EXPECT_EQ(failureOf(LeafArtifactStaging(), archive, out / "out"), message);
        // The output directory was made and stays; nothing else is in it.
        EXPECT_TRUE(fs::is_directory(out / "out"));
        EXPECT_EQ(listNames(out / "out"), std::vector<std::string>{});
        EXPECT_EQ(listNames(out.path()), std::vector<std::string>{"out"});
        EXPECT_FALSE(fs::exists(escaped));
    }
}

// An output directory that cannot be made for a file in its place, or above
// it, names that file, and a link that leads nowhere names the link; nothing
// is written.
TEST(LeafArtifactStagingTest, AFileWhereTheOutputDirectoryGoesIsNamed) {
    const TempDirectory root;
    const fs::path file = root.path() / "a file";
    testing::writeFile(file, "in the way");
    const fs::path fifo = root.path() / "a pipe";
    // A pipe is neither a file nor a directory and gets Kind::OTHER.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(file, root.path() / "a link to the file");
    const fs::path dangling = root.path() / "a dangling link";
    // The target "gone" is not created here, and the listing at the end of each case shows that
    // staging did not create it through the link either.
    fs::create_symlink(root.path() / "gone", dangling);
    const fs::path loop = root.path() / "a loop";
    // The link points to itself, so resolving it fails with a loop error instead of reporting a
    // missing target.
    fs::create_symlink(loop, loop);
    using Kind = LeafOutputNotDirectoryError::Kind;
    struct Case {
        std::string label;
        fs::path out;
        fs::path named;
        Kind kind;
    };
    // The path named is the first one on the way down that is in the way, not the one asked for:
    // "a file/sub/dir" names "a file". For a link, the name is that of the link, but the kind
    // comes from what it leads to, so a link to a file counts as FILE.
    const std::vector<Case> cases{
        {"the output directory itself", file, file, Kind::FILE},
        {"a directory above it", file / "sub" / "dir", file, Kind::FILE},
        {"a link to a file", root.path() / "a link to the file", root.path() / "a link to the file",
         Kind::FILE},
        {"a pipe", fifo / "sub", fifo, Kind::OTHER},
        {"a dangling link", dangling, dangling, Kind::DANGLING_LINK},
        {"a dangling link above it", dangling / "sub", dangling, Kind::DANGLING_LINK},
        {"a link loop", loop, loop, Kind::LINK_LOOP},
        {"a link loop above it", loop / "sub" / "dir", loop, Kind::LINK_LOOP},
    };
    const std::string archive = ZipBuilder().file("leaf-x/leaf-cert.pem", "CERT").finish();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // Reaching the next line means the call succeeded, which is a failure here. An
            // exception of another type is not caught and fails the test as well.
            LeafArtifactStaging().stageAndMoveArchive(archive, c.out);
            ADD_FAILURE() << "unpacked";
        } catch (const LeafOutputNotDirectoryError& notDirectory) {
            EXPECT_EQ(notDirectory.path(), c.named);
            EXPECT_EQ(notDirectory.kind(), c.kind);
        }
        EXPECT_EQ(readFile(file), "in the way");
        EXPECT_EQ(listNames(root.path()),
                  (std::vector<std::string>{"a dangling link", "a file", "a link to the file", "a loop",
                                            "a pipe"}));
    }
}

// The counterpart of the "one byte too many" case above: together they fix the boundary, with
// archiveLimit accepted and archiveLimit + 1 refused.
TEST(LeafArtifactStagingTest, TheArchiveLimitIsInclusive) {
    const TempDirectory out;
    const std::string exact = archiveOfSize(LeafArtifactStaging::archiveLimit);
    // Confirms the arithmetic of archiveOfSize first; with a smaller archive the rest would pass
    // without testing the boundary.
    ASSERT_EQ(exact.size(), LeafArtifactStaging::archiveLimit);
    const fs::path published = LeafArtifactStaging().stageAndMoveArchive(exact, out.path());
    EXPECT_EQ(readFile(published / "leaf-cert.pem"), "CERT");
}

TEST(LeafArtifactStagingTest, AnEmptyOutputDirectoryIsTheWorkingDirectory) {
    const TempDirectory out;
    const testing::WorkingDirectory cwd(out.path());
    const std::string archive = ZipBuilder().file("leaf-x/leaf-cert.pem", "CERT").finish();
    // Compared with current_path() and not with out.path(), because the two may differ when the
    // temporary directory is reached through a link.
    EXPECT_EQ(LeafArtifactStaging().stageAndMoveArchive(archive, ""), fs::current_path() / "leaf-x");
    EXPECT_EQ(listNames(out.path()), std::vector<std::string>{"leaf-x"});
}

TEST(LeafArtifactStagingTest, AnExistingTargetIsNeverReplaced) {
    const TempDirectory out;
    // The target directory exists with a file of the user's in it. After the refusal that file
    // must be the only content: neither merged with the archive's members nor replaced by them.
    testing::writeFile(out / "leaf-x" / "mine", "keep");
    const std::string archive = ZipBuilder().file("leaf-x/leaf-cert.pem", "CERT").finish();
    EXPECT_EQ(failureOf(LeafArtifactStaging(), archive, out.path()),
              "leaf artifact output directory already exists: " + (out.path() / "leaf-x").string());
    EXPECT_EQ(listNames(out.path()), std::vector<std::string>{"leaf-x"});
    EXPECT_EQ(listNames(out / "leaf-x"), std::vector<std::string>{"mine"});

    // A dangling link of that name counts as existing too.
    const TempDirectory other;
    // fs::exists follows links and would report false for this one, so a check built on it alone
    // would miss that the name is taken. The target must not be created through the link.
    fs::create_directory_symlink(other / "nowhere", other / "leaf-x");
    EXPECT_NE(failureOf(LeafArtifactStaging(), archive, other.path()), "");
    EXPECT_FALSE(fs::exists(other / "nowhere"));
}

TEST(LeafArtifactStagingTest, AddedFilesAreOwnerOnlyAndReplaceWhole) {
    const TempDirectory out;
    const LeafArtifactStaging staging;
    testing::writeFile(out / "leaf-artifacts.zip", "member of that name");
    // The old file starts out open to everyone. Replacing it must bring the new file's own mode of
    // 0600, which rewriting the old file in place would not do by itself.
    fs::permissions(out / "leaf-artifacts.zip", fs::perms::all);
    const fs::path copy = staging.writeArchiveCopy(out.path(), std::string("PK\x03\x04 bytes", 10));
    EXPECT_EQ(copy, out / "leaf-artifacts.zip");
    EXPECT_EQ(readFile(copy), std::string("PK\x03\x04 bytes", 10));
    EXPECT_EQ(permissionsOf(copy), ownerReadWrite);

    staging.writeSecretFile(out / "localhost.p12.password", util::SecretString("s3cret-password"));
    EXPECT_EQ(readFile(out / "localhost.p12.password"), "s3cret-password");
    EXPECT_EQ(permissionsOf(out / "localhost.p12.password"), ownerReadWrite);
    // The full listing also shows that no temporary file was left beside the two results.
    EXPECT_EQ(listNames(out.path()),
              (std::vector<std::string>{"leaf-artifacts.zip", "localhost.p12.password"}));
    EXPECT_TRUE(staging.holdsFile(out.path(), "localhost.p12.password"));
    // The whole name has to match: "localhost.p12" is only the beginning of a file that is
    // present.
    EXPECT_FALSE(staging.holdsFile(out.path(), "localhost.p12"));
}

TEST(LeafArtifactStagingTest, PublishWritesThePasswordFileBeforeTheOneMoveAndAFailureLeavesNothing) {
    const TempDirectory out;
    const std::string archive =
        ZipBuilder().file("leaf-x/leaf-key.pem", "KEY").file("leaf-x/localhost.p12", "P12").finish();
    const util::SecretString password("generated-password");
    testing::FaultyFileOperations files;
    // Counts the calls of the callback given to publish. It has to run once on success and stay at
    // that count through the failing run below, which shares the counter.
    int inPlace = 0;
    const auto published =
        LeafArtifactStaging(files).publish(archive, out.path(), password, [&] { ++inPlace; });
    EXPECT_EQ(inPlace, 1);
    EXPECT_EQ(readFile(*published.passwordFile), "generated-password");
    // Both written files are in the directory before it is moved into place.
    const auto& steps = files.steps();
    // The recorded steps are in the order they ran, so everything before this position happened
    // while the directory still had its staging name.
    const auto move = std::find_if(steps.begin(), steps.end(), [](const std::string& step) {
        return step.starts_with("move-no-replace");
    });
    // Without a recorded move the count below would cover all steps and could pass without proving
    // any order.
    ASSERT_NE(move, steps.end());
    EXPECT_EQ(std::count_if(steps.begin(), move,
                            [](const std::string& step) { return step.starts_with("write-temporary"); }),
              2);

    // The password file cannot be written: nothing appears.
    const TempDirectory failing;
    testing::FaultyFileOperations refusing;
    int temporaries = 0;
    // The counter is raised only for temporary writes, because the test of the step comes first.
    // The first such write, the archive copy, goes through; the second, the password file, fails
    // as on a full disk.
    refusing.beforeStep = [&](testing::FileStep step, const fs::path&) {
        if (step == testing::FileStep::WRITE_TEMPORARY && ++temporaries == 2) {
            throw fs::filesystem_error("disk full", std::make_error_code(std::errc::no_space_on_device));
        }
    };
    EXPECT_THROW(LeafArtifactStaging(refusing).publish(archive, failing.path(), password, [&] { ++inPlace; }),
                 fs::filesystem_error);
    EXPECT_EQ(inPlace, 1);
    // The members and the archive copy had already been staged when the write failed, so an empty
    // listing shows that they were cleaned up too.
    EXPECT_EQ(listNames(failing.path()), std::vector<std::string>{});
}

// A member under a name that publishing writes would be replaced by it: the
// directory would hold another file than the archive does.
TEST(LeafArtifactStagingTest, PublishRefusesAMemberUnderANameItWrites) {
    const util::SecretString password("generated-password");
    // An empty failure text means that the archive must be published.
    struct Case {
        std::string label;
        std::string archive;
        bool withPassword;
        std::string failure;
    };
    const std::string copy = "leaf artifact ZIP contains a member named leaf-artifacts.zip";
    const std::string passwordFile = "leaf artifact ZIP contains a member named localhost.p12.password";
    // The names are reserved only at the top of the published directory, which is leaf-x when the
    // archive has that single directory and the archive root otherwise. A directory of the name is
    // refused like a file, while leaf-x/old/leaf-artifacts.zip is allowed. The password name is
    // reserved only when a password is going to be written.
    const std::vector<Case> cases{
        {"the archive copy, in the top directory",
         ZipBuilder().file("leaf-x/leaf-cert.pem", "C").file("leaf-x/leaf-artifacts.zip", "other").finish(),
         false, copy},
        {"the archive copy, at the top level",
         ZipBuilder().file("leaf-cert.pem", "C").file("leaf-artifacts.zip", "other").finish(), false, copy},
        {"the archive copy as a directory",
         ZipBuilder().file("leaf-x/leaf-artifacts.zip/a", "other").finish(), false, copy},
        {"the password file beside a key store",
         ZipBuilder()
             .file("leaf-x/localhost.p12", "P")
             .file("leaf-x/localhost.p12.password", "other")
             .finish(),
         true, passwordFile},
        // No password is written: the member stays as the archive has it.
        {"the password file, no password generated",
         ZipBuilder()
             .file("leaf-x/localhost.p12", "P")
             .file("leaf-x/localhost.p12.password", "theirs")
             .finish(),
         false, ""},
        {"a copy of that name deeper down",
         ZipBuilder().file("leaf-x/leaf-cert.pem", "C").file("leaf-x/old/leaf-artifacts.zip", "old").finish(),
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TempDirectory out;
        std::string failure;
        try {
            const auto published = LeafArtifactStaging().publish(
                c.archive, out.path(), c.withPassword ? std::optional(password) : std::nullopt);
            // The saved copy must hold the same bytes as the input, not a repacked archive.
            EXPECT_EQ(readFile(published.archive), c.archive);
        } catch (const util::ArgumentError& refused) {
            failure = refused.what();
        }
        EXPECT_EQ(failure, c.failure);
        // The refusal has to come before anything is visible: neither the published directory nor
        // a staging one remains.
        if (!c.failure.empty()) {
            EXPECT_EQ(listNames(out.path()), std::vector<std::string>{});
        }
    }
}

TEST(LeafArtifactStagingTest, AKillDuringPublishNeverLeavesAHalfWrittenFileUnderItsRealName) {
    const TempDirectory out;
    const std::string key(48 * 1024, 'K');
    const std::string certificate(16 * 1024, 'C');
    // Builds the archive from the name alone, so the check below can recreate the expected bytes
    // from the directory it finds.
    auto archive = [&](const std::string& name) {
        return ZipBuilder()
            .file(name + "/leaf-cert.pem", certificate)
            .file(name + "/leaf-key.pem", key)
            .file(name + "/localhost.p12", key)
            .finish();
    };
    const util::SecretString password("generated-password");

    // Each published directory is checked once, after the kill of its child.
    std::set<std::string> checked;
    const int killed = keldrow::testing::killWhileWriting(
        100,
        [&](std::uint64_t round) {
            // The round number gives each child a target of its own; a repeated name would be
            // refused as already existing once an earlier round had published it.
            LeafArtifactStaging().publish(archive("leaf-" + std::to_string(round)), out.path(), password);
        },
        [&] {
            for (const auto& entry : fs::directory_iterator(out.path())) {
                const std::string name = entry.path().filename().string();
                // Names with a leading dot are skipped, since a killed process cannot tidy up its
                // hidden staging entries. They are tested first, so they do not enter the set of
                // checked names.
                if (name.starts_with(".") || !checked.insert(name).second) {
                    continue;
                }
                SCOPED_TRACE(name);
                // A directory under its real name must already hold whole members with their final
                // permissions: a short file would differ from the expected text.
                EXPECT_EQ(testing::readFile(entry.path() / "leaf-cert.pem"), certificate);
                EXPECT_EQ(testing::readFile(entry.path() / "leaf-key.pem"), key);
                EXPECT_EQ(fs::status(entry.path() / "leaf-key.pem").permissions(), ownerReadWrite);
                // The archive copy and the password file are compared if they are there: whatever
                // carries its real name has to be complete.
                if (fs::exists(entry.path() / "leaf-artifacts.zip")) {
                    EXPECT_EQ(testing::readFile(entry.path() / "leaf-artifacts.zip"), archive(name));
                }
                if (fs::exists(entry.path() / "localhost.p12.password")) {
                    EXPECT_EQ(testing::readFile(entry.path() / "localhost.p12.password"),
                              "generated-password");
                }
                // Temporary files may remain only under hidden names, so a visible name ending in
                // .tmp counts as a failure.
                for (const auto& file : fs::directory_iterator(entry.path())) {
                    EXPECT_FALSE(file.path().extension() == ".tmp" &&
                                 !file.path().filename().string().starts_with("."))
                        << file.path();
                }
            }
        });
    // If too few children were really killed while writing, the checks above would prove little,
    // so the number itself is tested.
    EXPECT_GE(killed, keldrow::testing::minimumKills);

    // Whatever the killed children left in the output directory must not stand in the way of a
    // later, undisturbed publish.
    const auto published = LeafArtifactStaging().publish(archive("after"), out.path(), password);
    EXPECT_EQ(published.directory, out.path() / "after");
    EXPECT_EQ(testing::readFile(published.archive), archive("after"));
    EXPECT_EQ(testing::readFile(*published.passwordFile), "generated-password");
}

}  // namespace
}  // namespace keldrow::cli::service::leaf
