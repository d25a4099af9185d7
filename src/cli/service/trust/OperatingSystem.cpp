/*
 * Names the running system, from uname or as a fixed word in a Windows build, and searches such
 * names for a word.
 */
#include "cli/service/trust/OperatingSystem.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include "util/Text.h"

namespace keldrow::cli::service::trust {

bool operatingSystemNameContains(std::string_view name, std::string_view word) {
    // Only the name is lower-cased, so the word must already be lower case.
    return util::toLowerCase(name).find(word) != std::string::npos;
}

std::string runningOperatingSystemName() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname names {};
    if (::uname(&names) != 0) {
        return "";
    }
    const std::string kernel = names.sysname;
    return kernel == "Darwin" ? "Mac OS X" : kernel;
#endif
}

}  // namespace keldrow::cli::service::trust
