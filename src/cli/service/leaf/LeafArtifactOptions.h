#pragma once

#include <optional>
#include <string_view>

#include "cert/api/contract/leaf/LeafOutputProfile.h"
#include "cli/service/leaf/LeafPkcs12Password.h"
#include "util/Secret.h"

namespace keldrow::cli::service::leaf {

// The option rules that `cert generate` and `cert artifact` share: the output
// profile and the PKCS#12 password it needs.
class LeafArtifactOptions {
  public:
    LeafArtifactOptions() = delete;

    // The parsed `--output-profile`, after the password flags are checked against
    // each other and against it. Fails with ArgumentError
    // "--show-generated-password requires --generate-password" (before the
    // profile is parsed), the profile's own message, or "--generate-password and
    // --show-generated-password require BOTH or PKCS12_ONLY output".
    static keldrow::cert::api::contract::leaf::LeafOutputProfile check(std::string_view outputProfile,
                                                                       bool generatePassword,
                                                                       bool showGeneratedPassword);

    // The PKCS#12 password the profile needs: generated with
    // `--generate-password`, else typed twice; none for PEM_ONLY.
    static std::optional<util::SecretString> password(
        keldrow::cert::api::contract::leaf::LeafOutputProfile profile, bool generatePassword,
        const LeafPkcs12Password::SecretReader& readSecret);
};

}  // namespace keldrow::cli::service::leaf
