/*
 * Reads a custody mode from free text: a default for blank input, then normalising, then an exact
 * lookup.
 */
#include "cert/api/contract/family/CaCustodyMode.h"

#include "util/Text.h"

namespace keldrow::cert::api::contract::family {

CaCustodyMode parseCaCustodyMode(std::optional<std::string_view> text) {
    if (!text || util::isBlank(*text)) {
        return CaCustodyMode::SERVER;
    }
    const std::string name = util::toUpperCase(util::trim(*text));
    try {
        return util::enumValueOf<CaCustodyMode>(name);
    } catch (const util::ArgumentError&) {
        // Replaces the lookup's error with one that names the accepted values and keeps the first
        // as its cause.
        throw util::CausedArgumentError("custodyMode must be SERVER or OFFLINE_CLI",
                                        std::current_exception());
    }
}

}  // namespace keldrow::cert::api::contract::family
