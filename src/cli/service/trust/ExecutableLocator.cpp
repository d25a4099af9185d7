/*
 * Looks for a program by building an ordered list of paths and testing them until one is an
 * executable file. Named candidates go in before the PATH entries, so they win over them. The
 * Windows lookups build on the same helpers, but the PowerShell one tests a single path and
 * bypasses the search.
 */
#include "cli/service/trust/ExecutableLocator.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "util/Paths.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

namespace {

#ifdef _WIN32
constexpr char pathListSeparator = ';';
#else
constexpr char pathListSeparator = ':';
#endif

// Keeps an unset variable apart from an empty one: only the unset one gives nullopt and so
// triggers a caller's default.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// A path that cannot be examined counts as not executable instead of raising. On Windows a regular
// file is enough; elsewhere access() decides, using the real user and group ids.
bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        return false;
    }
#ifdef _WIN32
    return true;
#else
    return ::access(path.c_str(), X_OK) == 0;
#endif
}

}  // namespace

std::optional<std::filesystem::path> ExecutableLocator::find(
    const std::string& name, const std::vector<std::filesystem::path>& candidates) const {
    std::vector<std::filesystem::path> ordered;
    const auto add = [&](const std::filesystem::path& path) {
        // Compares paths before normalisation, so two spellings with and without ".." both stay in
        // the list; the first occurrence keeps its place.
        if (std::find(ordered.begin(), ordered.end(), path) == ordered.end()) {
            ordered.push_back(path);
        }
    };
    for (const std::filesystem::path& candidate : candidates) {
        add(candidate);
    }
    if (const std::optional<std::string> path = environmentValue("PATH")) {
        std::size_t start = 0;
        // Runs once more after the last separator, so the final entry is not lost. With ':' as
        // separator, "/usr/bin::/bin" yields "/usr/bin" (start 0, end 8), a blank entry (start 9,
        // end 9) that is skipped, and "/bin" (start 10, no end).
        for (;;) {
            const std::size_t end = path->find(pathListSeparator, start);
            const std::string entry =
                path->substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!util::isBlank(entry)) {
                add(std::filesystem::path(entry) / name);
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    for (const std::filesystem::path& candidate : ordered) {
        const std::filesystem::path normal = util::absoluteNormalized(candidate);
        if (isExecutableFile(normal)) {
            return normal;
        }
    }
    return std::nullopt;
}

std::filesystem::path ExecutableLocator::windowsSystemDirectory() {
    return std::filesystem::path(environmentValue("WINDIR").value_or("C:\\Windows")) / "System32";
}

std::optional<std::filesystem::path> ExecutableLocator::findWindowsCertutil() const {
    // Naming the System32 copy as a candidate puts it ahead of a certutil.exe found along PATH.
    return find("certutil.exe", {windowsSystemDirectory() / "certutil.exe"});
}

std::optional<std::filesystem::path> ExecutableLocator::findWindowsPowerShell() const {
    const std::filesystem::path path =
        util::absoluteNormalized(windowsSystemDirectory() / "WindowsPowerShell" / "v1.0" / "powershell.exe");
    return isExecutableFile(path) ? std::optional(path) : std::nullopt;
}

}  // namespace keldrow::cli::service::trust
