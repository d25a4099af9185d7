#include "cli/service/trust/OperatingSystem.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace keldrow::cli::service::trust {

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
