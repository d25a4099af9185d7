#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/leaf/LeafOutputProfile.h"
#include "cli/failure/CliConfirmedChangeException.h"
#include "cli/service/leaf/LeafPkcs12Password.h"
#include "util/PrintedCommand.h"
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

    // The output a run asked for, and the `keldrow cert artifact` command that
    // asks for it again with the options this run's server and scope need (the
    // command's `printedCommand`).
    struct Output {
        keldrow::cert::api::contract::leaf::LeafOutputProfile profile;
        std::filesystem::path outputDirectory;
        bool generatePassword = false;
        bool showGeneratedPassword = false;
        util::PrintedCommand artifactCommand{"keldrow cert artifact"};
    };

    // What the two commands hold once the server confirmed the leaf's artifacts
    // (`change`, which names the issuance): how to ask for the same output again
    // should they not be saved here.
    struct UnsavedArtifacts {
        std::string change;
        std::string unfinished;
        util::Uuid issuanceId;
        Output output;
    };

    // The confirmed change to report after `localFailure`: its next action is the
    // `keldrow cert artifact` command with the options that rebuild the same
    // output, the output directory made absolute and every word quoted for the
    // shell. When the artifact directory was there already
    // (LeafArtifactDirectoryExistsError), or the output directory is a file
    // (LeafOutputNotDirectoryError, which the message names too), the command
    // names a new directory, "<new-directory>", and the hint names the path in
    // the way. An answer cut off before its archive was whole
    // (client::KeldrowIssuedLeafException) is told as such.
    static failure::CliConfirmedChange unsavedArtifacts(const UnsavedArtifacts& unsaved,
                                                        std::exception_ptr localFailure);

    // The change to report when a leaf generation was answered as successful
    // without a valid issuance id: a leaf was issued that only `keldrow cert
    // list` can name; then the `keldrow cert artifact` command of the same
    // output fetches its artifacts. `listCommand` and the artifact command of
    // `output` carry the options of the run's server and scope.
    static failure::CliConfirmedChange unidentifiedLeaf(const Output& output,
                                                        const util::PrintedCommand& listCommand);

    // The failure to hand to the sink: `failure` reported against the unsaved
    // artifacts once the server confirmed them, else `failure` unchanged.
    static std::exception_ptr against(const std::optional<UnsavedArtifacts>& unsaved,
                                      std::exception_ptr failure);
};

}  // namespace keldrow::cli::service::leaf
