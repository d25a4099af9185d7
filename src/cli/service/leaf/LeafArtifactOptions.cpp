#include "cli/service/leaf/LeafArtifactOptions.h"

#include <algorithm>
#include <cctype>

#include "cli/service/leaf/LeafOutputProfiles.h"
#include "util/Errors.h"
#include "util/Paths.h"
#include "util/Record.h"
#include "util/Text.h"

namespace keldrow::cli::service::leaf {

using keldrow::cert::api::contract::leaf::LeafOutputProfile;

namespace {

// The text as one word of a POSIX shell: unchanged when it needs no quoting,
// else in single quotes.
std::string shellWord(const std::string& text) {
    const auto plain = [](unsigned char c) {
        return std::isalnum(c) != 0 ||
               std::string_view("_-./:=@%+,").find(static_cast<char>(c)) != std::string_view::npos;
    };
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) {
        return text;
    }
    return util::singleQuoted(text);
}

}  // namespace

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

failure::CliConfirmedChange LeafArtifactOptions::unsavedArtifacts(
    std::string change, std::string unfinished, const util::Uuid& issuanceId, LeafOutputProfile profile,
    const std::filesystem::path& outputDirectory, bool generatePassword, bool showGeneratedPassword) {
    // Told from anywhere: the working directory may be another one then.
    std::string directory = outputDirectory.string();
    try {
        directory = util::absoluteNormalized(outputDirectory).string();
    } catch (const std::exception&) {
    }
    std::string command = "keldrow cert artifact --issuance-id " + issuanceId.toString() +
                          " --output-profile " + std::string(util::enumName(profile)) + " --out-dir " +
                          shellWord(directory);
    if (generatePassword) {
        command += " --generate-password";
    }
    if (showGeneratedPassword) {
        command += " --show-generated-password";
    }
    return failure::CliConfirmedChange{
        .change = std::move(change),
        .unfinished = std::move(unfinished),
        .nextAction = "Run `" + command + "` to download them again, without issuing another leaf.",
        .reason = failure::CliFailureReason::CERTIFICATE_MATERIAL,
    };
}

}  // namespace keldrow::cli::service::leaf
