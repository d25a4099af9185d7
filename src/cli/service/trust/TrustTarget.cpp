/*
 * Maps targets to their ids and back. parse compares the cleaned text with the id of each entry in
 * values(), so a new target needs both an id and a place in that array to be found.
 */
#include "cli/service/trust/TrustTarget.h"

#include <string>

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

const std::array<TrustTarget, 6>& TrustTarget::values() {
    // Built on the first call and shared by reference afterwards.
    static const std::array<TrustTarget, 6> all{AUTO,           MACOS_KEYCHAIN, LINUX_SYSTEM,
                                                WINDOWS_SYSTEM, JAVA,           FIREFOX};
    return all;
}

std::string_view TrustTarget::id() const {
    switch (value_) {
        case Value::AUTO:
            return "auto";
        case Value::MACOS_KEYCHAIN:
            return "macos-keychain";
        case Value::LINUX_SYSTEM:
            return "linux-system";
        case Value::WINDOWS_SYSTEM:
            return "windows-system";
        case Value::JAVA:
            return "java";
        case Value::FIREFOX:
            return "firefox";
    }
    // The switch covers every enumerator; this return only closes the path after it.
    return "";
}

TrustTarget TrustTarget::parse(std::optional<std::string_view> text) {
    // " Firefox " becomes "firefox". Absent text becomes empty, which equals no id and so ends in
    // the error below.
    const std::string wanted = util::toLowerCase(util::trim(text.value_or("")));
    // Native ids match as well: "linux-system" gives LINUX_SYSTEM, and refusing it is left to the
    // caller.
    for (const TrustTarget target : values()) {
        if (target.id() == wanted) {
            return target;
        }
    }
    throw util::ArgumentError(
        "Unsupported trust target: " + (text ? std::string(*text) : std::string("null")) +
        ". Expected auto, java, or firefox; native platform trust is automatic");
}

}  // namespace keldrow::cli::service::trust
