#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace keldrow::cli::service::trust {

// The running operating system's name as the trust code tests it: "Linux",
// "Mac OS X", "Windows", or the kernel's own name for any other system, read at
// run time. macOS's kernel calls itself Darwin, which would read as Windows
// under the "win" test, hence the mapping.
std::string runningOperatingSystemName();

// Where the installers read that name; tests give a fixed one.
using OperatingSystemName = std::function<std::string()>;

// Whether the name, lower-cased without regard to locale, contains the word:
// the one test by which every trust target recognises its system.
bool operatingSystemNameContains(std::string_view name, std::string_view word);

}  // namespace keldrow::cli::service::trust
