/*
 * Checks the path rules that keep a local CA's files inside its storage root. Names are tested as
 * single path segments, targets as component-wise descendants of the root, and the way from the
 * root down to the target is searched for symbolic links. Recursive deletion is then run on real
 * trees, where links are removed as entries and their targets stay. Refusals are compared by their
 * full message, since that names the offending path.
 */
#include "cli/service/ca/LocalCaPaths.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/FailureMessage.h"
#include "support/FaultyFileOperations.h"
#include "support/TempDirectory.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {
namespace {

using testing::TempDirectory;

using testing::messageOf;

TEST(LocalCaPathsTest, UnderIsAComponentPrefix) {
    // A path counts as lying under itself, so the root is accepted as its own target.
    EXPECT_TRUE(LocalCaPaths::isUnder("/a/b", "/a/b"));
    EXPECT_TRUE(LocalCaPaths::isUnder("/a/b/c", "/a/b"));
    // The texts share a prefix, but bc and b are different components. A plain string comparison
    // would let this sibling through.
    EXPECT_FALSE(LocalCaPaths::isUnder("/a/bc", "/a/b"));
    EXPECT_FALSE(LocalCaPaths::isUnder("/a", "/a/b"));
}

TEST(LocalCaPathsTest, SafeSegments) {
    // Dots, underscores and hyphens are fine inside a name, two dots in a row included, as long as
    // both ends are a letter or a digit.
    for (const char* name : {"abc", "a..b", "a.b_c-d", "0x0"}) {
        EXPECT_TRUE(LocalCaPaths::isSafeSegment(name)) << name;
    }
    // Refused here are a name of two characters, a separator at either end, a slash, a space,
    // capitals and a name made of dots alone.
    for (const char* name : {"ab", "-abc", "abc-", ".ab", "ab_", "a/bc", "a b", "ABC", "..."}) {
        EXPECT_FALSE(LocalCaPaths::isSafeSegment(name)) << name;
    }
    // The length limit is inclusive: 64 characters pass and 65 do not.
    EXPECT_TRUE(LocalCaPaths::isSafeSegment(std::string(64, 'a')));
    EXPECT_FALSE(LocalCaPaths::isSafeSegment(std::string(65, 'a')));
    // A missing name gets the same refusal as an unsafe one, so no path is built from it.
    EXPECT_EQ(messageOf([] { LocalCaPaths::resolveCaDirectory("/s", std::nullopt); }),
              "CA name must be a safe storage path segment");
    // The root is normalised as well: the dot component and the trailing slash disappear before
    // the name is appended.
    EXPECT_EQ(LocalCaPaths::resolveCaDirectory("/s/./t/", std::string("abc")), "/s/t/abc");
}

TEST(LocalCaPathsTest, RefusesLinksFromTheRootDown) {
    TempDirectory dir;
    std::filesystem::create_directories(dir / "outside");
    std::filesystem::create_directories(dir / "root" / "a");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "root" / "a" / "b");
    // The last component does not exist and lies behind the link. The message has to name the link
    // itself, not the target.
    const auto target = dir / "root" / "a" / "b" / "c";
    EXPECT_EQ(messageOf([&] { LocalCaPaths::rejectSymbolicLinks(dir / "root", target); }),
              "Local CA storage path contains a symbolic link: " + (dir / "root" / "a" / "b").string());
    EXPECT_EQ(messageOf([&] { LocalCaPaths::rejectSymbolicLinks(dir / "root", dir / "elsewhere"); }),
              "Local CA path escapes its storage root");
    // Component by component this path begins with the root, but its two parent steps lead out to
    // x beside it. It must be normalised before the comparison.
    EXPECT_EQ(messageOf([&] { LocalCaPaths::rejectSymbolicLinks(dir / "root", dir / "root/a/../../x"); }),
              "Local CA path escapes its storage root");

    // A link above the root is not looked at; one at the root is.
    std::filesystem::create_directory_symlink(dir / "root", dir / "alias");
    EXPECT_NO_THROW(LocalCaPaths::rejectSymbolicLinks(dir / "alias" / "a", dir / "alias" / "a" / "x"));
    EXPECT_EQ(messageOf([&] { LocalCaPaths::rejectSymbolicLinks(dir / "alias", dir / "alias" / "a"); }),
              "Local CA storage path contains a symbolic link: " + (dir / "alias").string());
    // The target itself, even when dangling.
    std::filesystem::create_symlink(dir / "nowhere", dir / "root" / "a" / "file");
    EXPECT_EQ(
        messageOf([&] { LocalCaPaths::rejectSymbolicLinks(dir / "root", dir / "root" / "a" / "file"); }),
        "Local CA storage path contains a symbolic link: " + (dir / "root" / "a" / "file").string());
}

TEST(LocalCaPathsTest, DeletesDeepestFirstWithoutFollowingLinks) {
    TempDirectory dir;
    testing::writeFile(dir / "keep" / "precious.pem", "keep");
    testing::writeFile(dir / "ca" / "root-ca-cert.pem", "c");
    testing::writeFile(dir / "ca" / "nested" / "deeper" / "x", "x");
    // This sibling's name begins with the name of the deleted directory, so it would be lost if
    // paths were matched as text.
    testing::writeFile(dir / "ca-sibling" / "y", "y");
    std::filesystem::create_directory_symlink(dir / "keep", dir / "ca" / "linked-dir");
    std::filesystem::create_symlink(dir / "keep" / "precious.pem", dir / "ca" / "nested" / "linked-file");

    LocalCaPaths::deleteDirectoryRecursively(dir / "ca");

    // symlink_status looks at the entry itself, so even a link left in that place would count as
    // existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "ca")));
    EXPECT_EQ(testing::readFile(dir / "keep" / "precious.pem"), "keep");
    EXPECT_EQ(testing::readFile(dir / "ca-sibling" / "y"), "y");
}

TEST(LocalCaPathsTest, ReportsAFailedDeletionWithItsEntry) {
    TempDirectory dir;
    testing::writeFile(dir / "ca" / "nested" / "file", "x");
    testing::FaultyFileOperations files;
    files.failAt(testing::FileStep::REMOVE);
    try {
        LocalCaPaths::deleteDirectoryRecursively(dir / "ca", files);
        ADD_FAILURE() << "no failure";
    } catch (const util::StateError& e) {
        // The outer error names the directory whose deletion was asked for, and its cause names
        // the entry that failed.
        EXPECT_EQ(std::string(e.what()), "Unable to clear local CA directory: " + (dir / "ca").string());
        try {
            std::rethrow_exception(util::causeOf(e));
        } catch (const util::StateError& cause) {
            // The file is the deepest entry, so it is the first one tried, ahead of the two
            // directories that hold it.
            EXPECT_EQ(std::string(cause.what()),
                      "Unable to delete local CA path: " + (dir / "ca" / "nested" / "file").string());
        }
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "ca" / "nested" / "file"));
}

}  // namespace
}  // namespace keldrow::cli::service::ca
