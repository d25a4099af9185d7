/*
 * Turns the option text into a profile and tells which profiles need a key store password.
 */
#include "cli/service/leaf/LeafOutputProfiles.h"

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::leaf {

using keldrow::cert::api::contract::leaf::LeafOutputProfile;

LeafOutputProfile LeafOutputProfiles::parse(std::optional<std::string_view> text) {
    try {
        // Thrown inside the try on purpose: the handler below gives a missing value the same
        // message as an unknown one and keeps this error as the cause. " pem_only " becomes
        // "PEM_ONLY" and parses.
        if (!text) {
            throw util::NullArgumentError("output profile");
        }
        return util::enumValueOf<LeafOutputProfile>(util::toUpperCase(util::trim(*text)));
    } catch (const util::ArgumentError&) {
        throw util::CausedArgumentError("--output-profile must be BOTH, PKCS12_ONLY, or PEM_ONLY",
                                        std::current_exception());
    }
}

bool LeafOutputProfiles::needsPkcs12Password(LeafOutputProfile profile) {
    return profile == LeafOutputProfile::BOTH || profile == LeafOutputProfile::PKCS12_ONLY;
}

}  // namespace keldrow::cli::service::leaf
