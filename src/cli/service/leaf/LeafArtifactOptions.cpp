#include "cli/service/leaf/LeafArtifactOptions.h"

#include "cli/service/leaf/LeafArtifactDirectoryExistsError.h"
#include "cli/service/leaf/LeafOutputProfiles.h"
#include "util/Errors.h"
#include "util/Paths.h"
#include "util/Record.h"
#include "util/Text.h"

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

namespace {

// The directory a failure found there already, if that was the failure.
std::optional<std::filesystem::path> existingDirectory(std::exception_ptr failure) {
    if (!failure) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const LeafArtifactDirectoryExistsError& exists) {
        return exists.directory();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

failure::CliConfirmedChange LeafArtifactOptions::unsavedArtifacts(const UnsavedArtifacts& unsaved,
                                                                  std::exception_ptr localFailure) {
    const std::optional<std::filesystem::path> existing = existingDirectory(localFailure);
    // Told from anywhere: the working directory may be another one then.
    std::string directory = unsaved.outputDirectory.string();
    try {
        directory = util::absoluteNormalized(unsaved.outputDirectory).string();
    } catch (const std::exception&) {
    }
    std::string command = "keldrow cert artifact --issuance-id " + unsaved.issuanceId.toString() +
                          " --output-profile " + std::string(util::enumName(unsaved.profile)) +
                          " --out-dir " + (existing ? "<new-directory>" : util::shellWord(directory));
    if (unsaved.generatePassword) {
        command += " --generate-password";
    }
    if (unsaved.showGeneratedPassword) {
        command += " --show-generated-password";
    }
    std::string nextAction =
        existing ? "Run `" + command +
                       "` to download them again into a new directory, without issuing another leaf; `" +
                       util::shellWord(existing->string()) + "` already exists."
                 : "Run `" + command + "` to download them again, without issuing another leaf.";
    return failure::CliConfirmedChange{
        .change = unsaved.change,
        .unfinished = unsaved.unfinished,
        .nextAction = std::move(nextAction),
        .reason = failure::CliFailureReason::CERTIFICATE_MATERIAL,
    };
}

std::exception_ptr LeafArtifactOptions::against(const std::optional<UnsavedArtifacts>& unsaved,
                                                std::exception_ptr failure) {
    if (!unsaved) {
        return failure;
    }
    return failure::CliConfirmedChangeException::against(unsavedArtifacts(*unsaved, failure), failure);
}

}  // namespace keldrow::cli::service::leaf
