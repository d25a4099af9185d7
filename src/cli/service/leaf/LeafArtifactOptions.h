#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/leaf/LeafOutputProfile.h"
#include "cli/failure/CliConfirmedChangeException.h"
#include "cli/service/leaf/LeafPkcs12Password.h"
#include "util/Secret.h"
#include "util/Uuid.h"

namespace keldrow::cli::service::leaf {

// The option rules that `cert generate` and `cert artifact` share: the output
// profile, the PKCS#12 password it needs, and how to ask for the same output
// again.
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

    // What the two commands report when the server confirmed the leaf's
    // artifacts (`change`, which names the issuance) but they were not saved
    // here: the next action is the `keldrow cert artifact` command with the
    // options that rebuild the same output, the output directory made absolute.
    static failure::CliConfirmedChange unsavedArtifacts(
        std::string change, std::string unfinished, const util::Uuid& issuanceId,
        keldrow::cert::api::contract::leaf::LeafOutputProfile profile,
        const std::filesystem::path& outputDirectory, bool generatePassword, bool showGeneratedPassword);
};

}  // namespace keldrow::cli::service::leaf
