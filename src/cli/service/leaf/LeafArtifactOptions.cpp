#include "cli/service/leaf/LeafArtifactOptions.h"

#include "cli/service/leaf/LeafOutputProfiles.h"
#include "util/Errors.h"

namespace keldrow::cli::service::leaf {

using keldrow::cert::api::contract::leaf::LeafOutputProfile;

LeafOutputProfile LeafArtifactOptions::check(std::string_view outputProfile, bool generatePassword,
                                             bool showGeneratedPassword) {
    if (showGeneratedPassword && !generatePassword) {
        throw util::ArgumentError("--show-generated-password requires --generate-password");
    }
    const LeafOutputProfile profile = LeafOutputProfiles::parse(outputProfile);
    if (!LeafOutputProfiles::needsPkcs12Password(profile) && (generatePassword || showGeneratedPassword)) {
        throw util::ArgumentError(
            "--generate-password and --show-generated-password require BOTH or PKCS12_ONLY output");
    }
    return profile;
}

std::optional<util::SecretString> LeafArtifactOptions::password(
    LeafOutputProfile profile, bool generatePassword, const LeafPkcs12Password::SecretReader& readSecret) {
    if (!LeafOutputProfiles::needsPkcs12Password(profile)) {
        return std::nullopt;
    }
    return generatePassword ? LeafPkcs12Password::generate() : LeafPkcs12Password::prompt(readSecret);
}

}  // namespace keldrow::cli::service::leaf
