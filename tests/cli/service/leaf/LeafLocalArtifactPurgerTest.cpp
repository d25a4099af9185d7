/*
 * Exercises the removal of an issuance's local artifact directory on real temporary directories.
 * To qualify, an entry must be a real directory whose name starts with leaf- and ends with the
 * issuance id, and its manifest must be a regular file naming the same id. The tests break one of
 * these conditions at a time, then cover two matches, a link met during removal and a missing
 * parent. Refusals arrive as ArgumentError, whose text the tests compare in full.
 */
#include "cli/service/leaf/LeafLocalArtifactPurger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TempDirectory.h"
#include "util/Errors.h"

namespace keldrow::cli::service::leaf {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;
using testing::writeFile;

const util::Uuid id = util::Uuid::parse("3f2c6a8e-5b1d-4c7a-9e0f-1a2b3c4d5e6f");

// The additional name member shows that a manifest may hold more than the id.
std::string manifestOf(const util::Uuid& issuance) {
    return "{\"name\":\"x\",\"issuanceId\":\"" + issuance.toString() + "\"}";
}

// Creates a directory that qualifies when the prefix starts with leaf- and the manifest names id;
// callers spoil one of the two to get a refusal. The nested file makes the removal descend a
// level. writeFile is relied on to create the missing directories.
fs::path artifactDirectory(const fs::path& parent, const std::string& prefix, const std::string& manifest) {
    const fs::path directory = parent / (prefix + id.toString());
    writeFile(directory / "leaf-key.pem", "key");
    writeFile(directory / "sub" / "localhost.p12", "p12");
    writeFile(directory / "manifest.json", manifest);
    return directory;
}

// Turns the outcome into text: an unexpected success returns "no failure" and so fails the
// comparison with the expected message. Exceptions of other types pass through and fail the test.
std::string purgeFailure(const fs::path& parent) {
    try {
        LeafLocalArtifactPurger().purge(parent, id);
    } catch (const util::ArgumentError& failure) {
        return failure.what();
    }
    return "no failure";
}

TEST(LeafLocalArtifactPurgerTest, RemovesTheOneDirectoryWhoseNameAndManifestNameTheIssuance) {
    const TempDirectory parent;
    const fs::path directory = artifactDirectory(parent.path(), "leaf-example-", manifestOf(id));
    // The manifest names the issuance but the directory name does not, so this one has to stay.
    const fs::path unrelated = parent / "leaf-other";
    writeFile(unrelated / "manifest.json", manifestOf(id));

    // There is no sub directory in the parent, so the path resolves only if ".." is cancelled in
    // the text before the file system is asked. The returned path is the normalised one.
    EXPECT_EQ(LeafLocalArtifactPurger().purge(parent.path() / "sub" / "..", id), directory);
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(fs::exists(unrelated / "manifest.json"));
}

TEST(LeafLocalArtifactPurgerTest, ADirectoryIsOnlyFoundWhenItsManifestProvesTheIssuance) {
    const std::string notFound = "local artifact directory was not found for issuance " + id.toString();
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases{
        {"no manifest",
         [](const fs::path& p) { fs::remove(artifactDirectory(p, "leaf-a-", "") / "manifest.json"); }},
        {"malformed manifest",
         [](const fs::path& p) { artifactDirectory(p, "leaf-a-", "{\"issuanceId\":"); }},
        {"manifest without the member",
         [](const fs::path& p) { artifactDirectory(p, "leaf-a-", "{\"id\":1}"); }},
        {"manifest naming null",
         [](const fs::path& p) { artifactDirectory(p, "leaf-a-", "{\"issuanceId\":null}"); }},
        {"manifest in upper case",
         [](const fs::path& p) {
             // Upper-casing changes the member name as well as the id, so the manifest no longer
             // has an issuanceId member at all.
             std::string upper = manifestOf(id);
             for (char& c : upper) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             artifactDirectory(p, "leaf-a-", upper);
         }},
        {"manifest naming another issuance",
         [](const fs::path& p) { artifactDirectory(p, "leaf-a-", manifestOf(util::Uuid::random())); }},
        {"manifest as a symbolic link",
         [](const fs::path& p) {
             // The link leads to a manifest with the right content, so nothing but its being a
             // link can cause the refusal.
             const fs::path directory = artifactDirectory(p, "leaf-a-", "");
             writeFile(p / "real.json", manifestOf(id));
             fs::remove(directory / "manifest.json");
             fs::create_symlink(p / "real.json", directory / "manifest.json");
         }},
        {"name without the leaf- prefix",
         [](const fs::path& p) { artifactDirectory(p, "artifact-", manifestOf(id)); }},
        {"the id only in the middle of the name",
         [](const fs::path& p) {
             // Prefix and manifest are right; the -x after the id alone disqualifies the
             // directory.
             fs::rename(artifactDirectory(p, "leaf-a-", manifestOf(id)),
                        p / ("leaf-" + id.toString() + "-x"));
         }},
        {"a file, not a directory",
         [](const fs::path& p) { writeFile(p / ("leaf-a-" + id.toString()), "x"); }},
        {"a client-named directory",
         [](const fs::path& p) {
             // The reverse of the manifest naming another issuance: here the manifest is right and
             // the name ends in a random id.
             writeFile(p / ("leaf-localhost-" + util::Uuid::random().toString()) / "manifest.json",
                       manifestOf(id));
         }},
    };
    for (const auto& [label, arrange] : cases) {
        SCOPED_TRACE(label);
        // A new parent for each case, since a directory left by an earlier one could match or make
        // the search ambiguous.
        const TempDirectory parent;
        arrange(parent.path());
        // Comparing the names before and after shows that a refusal leaves the parent's entries as
        // they were.
        const auto before = testing::listNames(parent.path());
        EXPECT_EQ(purgeFailure(parent.path()), notFound);
        EXPECT_EQ(testing::listNames(parent.path()), before);
    }
}

TEST(LeafLocalArtifactPurgerTest, ALinkedDirectoryIsIgnoredAndItsTargetUntouched) {
    const TempDirectory parent;
    const TempDirectory elsewhere;
    // The target would qualify in its own parent, so the refusal comes from the link that stands
    // in its place.
    const fs::path target = artifactDirectory(elsewhere.path(), "leaf-a-", manifestOf(id));
    fs::create_directory_symlink(target, parent / ("leaf-a-" + id.toString()));
    EXPECT_EQ(purgeFailure(parent.path()),
              "local artifact directory was not found for issuance " + id.toString());
    EXPECT_TRUE(fs::exists(target / "leaf-key.pem"));
}

// The prefixes differ but both names end in the id and both manifests match. The ambiguity must be
// noticed before anything is deleted, otherwise one of the two keys would be gone.
TEST(LeafLocalArtifactPurgerTest, TwoMatchingDirectoriesAreRefusedAndBothStay) {
    const TempDirectory parent;
    const fs::path a = artifactDirectory(parent.path(), "leaf-a-", manifestOf(id));
    const fs::path b = artifactDirectory(parent.path(), "leaf-b-", manifestOf(id));
    EXPECT_EQ(purgeFailure(parent.path()),
              "multiple local artifact directories match issuance " + id.toString());
    EXPECT_TRUE(fs::exists(a / "leaf-key.pem"));
    EXPECT_TRUE(fs::exists(b / "leaf-key.pem"));
}

TEST(LeafLocalArtifactPurgerTest, ALinkInsideStopsTheRemovalWithoutFollowingItAndTheRemovalCanBeRepeated) {
    const TempDirectory parent;
    const TempDirectory elsewhere;
    const fs::path directory = artifactDirectory(parent.path(), "leaf-a-", manifestOf(id));
    writeFile(elsewhere / "precious", "keep");
    // The names are chosen around m-link: z-last sorts after it and is removed before the stop,
    // a-first sorts before it and survives.
    writeFile(directory / "a-first", "1");
    writeFile(directory / "z-last", "1");
    fs::create_symlink(elsewhere / "precious", directory / "m-link");
    // Reverse byte order, the manifest last: z-last, sub/localhost.p12, sub, m-link (stop), leaf-key.pem,
    // a-first, manifest.json.
    EXPECT_EQ(purgeFailure(parent.path()),
              "refusing to purge a symbolic link: " + (directory / "m-link").string());
    EXPECT_FALSE(fs::exists(directory / "z-last"));
    EXPECT_FALSE(fs::exists(directory / "sub"));
    EXPECT_TRUE(fs::is_symlink(directory / "m-link"));
    EXPECT_TRUE(fs::exists(directory / "leaf-key.pem"));
    EXPECT_TRUE(fs::exists(directory / "a-first"));
    // Deleting the manifest last is what keeps a half-removed directory recognisable. If it went
    // earlier, the second purge below would report that nothing was found.
    EXPECT_EQ(testing::readFile(directory / "manifest.json"), manifestOf(id));
    EXPECT_EQ(testing::readFile(elsewhere / "precious"), "keep");

    // Still identified by its manifest: once the link is gone, a second purge finishes.
    fs::remove(directory / "m-link");
    EXPECT_EQ(LeafLocalArtifactPurger().purge(parent.path(), id), directory);
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_EQ(testing::readFile(elsewhere / "precious"), "keep");
}

// Dropping "." gives missing/x/.., and x/.. cancels out, which leaves missing without a trailing
// separator.
TEST(LeafLocalArtifactPurgerTest, AMissingOutputDirectoryIsNamedAbsoluteAndNormalised) {
    const TempDirectory parent;
    const testing::WorkingDirectory cwd(parent.path());
    // The expected path is built from current_path() because the system may report the temporary
    // directory under another spelling, for instance with links resolved.
    EXPECT_EQ(purgeFailure("missing/./x/.."),
              "local artifact parent directory does not exist: " + (fs::current_path() / "missing").string());
}

}  // namespace
}  // namespace keldrow::cli::service::leaf
