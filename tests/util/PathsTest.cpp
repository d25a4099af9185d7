/*
 * Checks that absoluteNormalized turns a path into an absolute one without dots, doubled or
 * trailing slashes, resolving relative input against the working directory.
 */
#include "util/Paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TempDirectory.h"

namespace keldrow::util {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, MakesAbsoluteAndFoldsAgainstTheWorkingDirectory) {
    const keldrow::testing::TempDirectory directory;
    const keldrow::testing::WorkingDirectory cwd(directory.path());
    // Asked of the system, since its spelling can differ from directory.path() when a symbolic
    // link is involved.
    const fs::path here = fs::current_path();
    const std::vector<std::pair<fs::path, fs::path>> cases{
        {"", here},  // an option given as '' means the working directory
        {".", here}, {"a/./b/../c/", here / "a" / "c"}, {"/x/../y//z", "/y/z"}, {"/", "/"},
    };
    // For example, a/./b/../c/ loses b to the parent step and becomes a/c below the working
    // directory.
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given.string());
        EXPECT_EQ(absoluteNormalized(given), expected);
    }
}

}  // namespace
}  // namespace keldrow::util
