/*
 * Pins down where executables are looked up and in which order, using small scripts in temporary
 * directories. PATH, WINDIR and the working directory are set per test through scoped helpers,
 * because they belong to the whole process. Decoys lie in the places that must be skipped or come
 * second, so a wrong order returns a wrong path and not merely nothing.
 */
#include "cli/service/trust/ExecutableLocator.h"

#include <gtest/gtest.h>
#include <optional>

#include "cli/service/trust/TrustTestSupport.h"

namespace keldrow::cli::service::trust {
namespace {

namespace support = keldrow::testing;

using support::trust::ScopedVariable;

// The search skips files that are not executable, so writeScript is relied on to set that
// permission as well as to create the directories.
void makeTool(const std::filesystem::path& path) {
    support::trust::writeScript(path, "exit 0\n");
}

TEST(ExecutableLocatorTest, TriesCandidatesThenPathEntriesInOrder) {
    const support::TempDirectory dir;
    makeTool(dir / "a" / "tool");
    makeTool(dir / "b" / "tool");
    makeTool(dir / "candidate" / "other-name");
    support::writeFile(dir / "plain" / "tool", "not executable");
    std::filesystem::create_directories(dir / "folder" / "tool");
    const ExecutableLocator locator;
    const std::string d = dir.path().string();

    // The search passes a file that is not executable, a directory named tool, an empty entry and
    // a blank one before it reaches b. As b stands before a, its tool wins.
    const ScopedVariable path("PATH", d + "/plain:" + d + "/folder:: :" + d + "/b:" + d + "/a");
    EXPECT_EQ(locator.find("tool", {}), dir / "b" / "tool");
    // A candidate is a complete path, so its file name need not be the one searched for, and it
    // wins over PATH.
    EXPECT_EQ(locator.find("tool", {dir / "candidate" / "other-name"}), dir / "candidate" / "other-name");
    // A missing candidate is skipped, and the "." disappears from the result; path comparison
    // would treat it as a difference.
    EXPECT_EQ(locator.find("tool", {dir / "missing", dir / "a" / "." / "tool"}), dir / "a" / "tool");
    EXPECT_EQ(locator.find("tool.exe", {}), std::nullopt);  // no extension is ever added
}

TEST(ExecutableLocatorTest, FindsNothingWithoutPathAndResolvesRelativeEntries) {
    const support::TempDirectory dir;
    makeTool(dir / "bin" / "tool");
    const ExecutableLocator locator;
    {
        const ScopedVariable path("PATH", std::nullopt);
        EXPECT_EQ(locator.find("tool", {}), std::nullopt);
    }
    const support::WorkingDirectory cwd(dir.path());
    const ScopedVariable path("PATH", "bin:bin:./bin/../bin");
    // The expected path uses canonical() because the working directory may be reported with links
    // resolved.
    EXPECT_EQ(locator.find("tool", {}), std::filesystem::canonical(dir.path()) / "bin" / "tool");
}

TEST(ExecutableLocatorTest, FindsWindowsCertutilUnderWindirThenOnPath) {
    const support::TempDirectory dir;
    const ExecutableLocator locator;
    makeTool(dir / "path" / "certutil.exe");
    // A decoy without the extension, which must not be chosen on any platform.
    makeTool(dir / "path" / "certutil");
    const ScopedVariable path("PATH", (dir / "path").string());
    {
        const ScopedVariable windir("WINDIR", std::nullopt);
        EXPECT_EQ(ExecutableLocator::windowsSystemDirectory(),
                  std::filesystem::path("C:\\Windows") / "System32");
        EXPECT_EQ(locator.findWindowsCertutil(), dir / "path" / "certutil.exe");
    }
    const ScopedVariable windir("WINDIR", (dir / "windows").string());
    // WINDIR is set but holds no certutil yet, so the search falls through to PATH. Once the file
    // exists, the same locator prefers it, so the earlier result was not kept.
    EXPECT_EQ(locator.findWindowsCertutil(), dir / "path" / "certutil.exe");
    makeTool(dir / "windows" / "System32" / "certutil.exe");
    EXPECT_EQ(locator.findWindowsCertutil(), dir / "windows" / "System32" / "certutil.exe");
}

TEST(ExecutableLocatorTest, FindsPowerShellOnlyUnderTheSystemDirectory) {
    const support::TempDirectory dir;
    const ExecutableLocator locator;
    makeTool(dir / "path" / "powershell.exe");
    const ScopedVariable path("PATH", (dir / "path").string());
    const ScopedVariable windir("WINDIR", (dir / "windows").string());
    // The decoy is now reachable through PATH and through the working directory, and still nothing
    // may be found.
    const support::WorkingDirectory cwd(dir / "path");
    EXPECT_EQ(locator.findWindowsPowerShell(), std::nullopt);
    const auto system = dir / "windows" / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    makeTool(system);
    EXPECT_EQ(locator.findWindowsPowerShell(), system);
}

}  // namespace
}  // namespace keldrow::cli::service::trust
