/*
 * Validates the output options of a leaf artifact command, obtains the PKCS#12 password where the
 * profile needs one, and words the report for a leaf that was issued but whose artifacts were not
 * saved. The profile that the option check returns is what the password step takes. After a
 * failure, the pending output and the local exception together become a confirmed change, whose
 * next action is a command rebuilt from the same output options. No state is kept between calls.
 */
#include "cli/service/leaf/LeafArtifactOptions.h"

#include "cli/service/leaf/LeafArtifactDirectoryExistsError.h"
#include "cli/service/leaf/LeafOutputNotDirectoryError.h"
#include "cli/service/leaf/LeafOutputProfiles.h"
#include "client/KeldrowIssuedLeafException.h"
#include "util/Errors.h"
#include "util/Paths.h"
#include "util/PrintedCommand.h"
#include "util/Record.h"
#include "util/Text.h"

namespace keldrow::cli::service::leaf {

using keldrow::cert::api::contract::leaf::LeafOutputProfile;

LeafOutputProfile LeafArtifactOptions::check(std::string_view outputProfile, bool generatePassword,
                                             bool showGeneratedPassword) {
    // Tested before the profile is parsed, so a lone show flag is reported even when the profile
    // text is invalid too.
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
    // Neither generates nor prompts for such a profile: readSecret stays uncalled, and the empty
    // optional tells the caller that no password applies.
    if (!LeafOutputProfiles::needsPkcs12Password(profile)) {
        return std::nullopt;
    }
    return generatePassword ? LeafPkcs12Password::generate() : LeafPkcs12Password::prompt(readSecret);
}

namespace {

// A path in the way of the output: what is there, as the hint says it.
struct InTheWay {
    std::filesystem::path path;
    // Only a view, so the words must outlive the exception they are taken from; the path above is
    // a copy.
    std::string_view what;
    bool outputDirectory = false;  // the output directory itself, not an artifact directory in it
};

// Recovers the concrete type by rethrowing the stored exception and catching it here. Any type
// other than the two below counts as nothing in the way.
std::optional<InTheWay> inTheWay(std::exception_ptr failure) {
    // Rethrowing a null exception_ptr is undefined behaviour, so this test has to come first.
    if (!failure) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const LeafArtifactDirectoryExistsError& exists) {
        return InTheWay{exists.directory(), "already exists", false};
    } catch (const LeafOutputNotDirectoryError& notDirectory) {
        return InTheWay{notDirectory.path(), LeafOutputNotDirectoryError::described(notDirectory.kind()),
                        true};
    } catch (...) {
        return std::nullopt;
    }
}

bool cutOff(const std::exception_ptr& failure) {
    return util::failureIs<client::KeldrowIssuedLeafException>(
        failure, [](const auto& issued) { return issued.cutOff(); });
}

// The `keldrow cert artifact` command that rebuilds the output; the directory
// as given when it cannot be made absolute.
std::string artifactCommand(const LeafArtifactOptions::Output& output, std::optional<util::Uuid> issuance,
                            bool newDirectory) {
    // Told from anywhere: the working directory may be another one then.
    std::string directory = output.outputDirectory.string();
    try {
        directory = util::absoluteNormalized(output.outputDirectory).string();
    } catch (const std::exception&) {
    }
    // Works on a copy, so the options added below do not pile up in the caller's output when a
    // second command is built from it.
    util::PrintedCommand command = output.artifactCommand;
    if (issuance) {
        command.option("--issuance-id", issuance->toString());
    } else {
        command.words("--issuance-id <issuance-id>");
    }
    command.option("--output-profile", util::enumName(output.profile));
    // With the given directory blocked, repeating it would meet the same obstacle, so a
    // placeholder takes its place.
    if (newDirectory) {
        command.words("--out-dir <new-directory>");
    } else {
        command.option("--out-dir", directory);
    }
    if (output.generatePassword) {
        command.words("--generate-password");
    }
    if (output.showGeneratedPassword) {
        command.words("--show-generated-password");
    }
    return command.quoted();
}

}  // namespace

failure::CliConfirmedChange LeafArtifactOptions::unsavedArtifacts(const UnsavedArtifacts& unsaved,
                                                                  std::exception_ptr localFailure) {
    // Decides both the directory in the command and the hint after it. A null or unrelated failure
    // leaves it empty, and the command then names the original directory.
    const std::optional<InTheWay> blocked = inTheWay(localFailure);
    const std::string command = artifactCommand(unsaved.output, unsaved.issuanceId, blocked.has_value());
    const std::string nextAction =
        blocked ? "Run " + command +
                      " to download them again into a new directory, without issuing another leaf; `" +
                      util::shellWord(blocked->path.string()) + "` " + std::string(blocked->what) + "."
                : "Run " + command + " to download them again, without issuing another leaf.";
    std::string unfinished = unsaved.unfinished;
    // An artifact directory that already exists matches neither branch: it shows up in the next
    // action alone, while a blocked output directory is named in both texts.
    if (cutOff(localFailure)) {
        unfinished += ": the answer was cut off before its archive arrived whole";
    } else if (blocked && blocked->outputDirectory) {
        unfinished += ": the output directory cannot be made, " + util::shellWord(blocked->path.string()) +
                      " " + std::string(blocked->what);
    }
    return failure::CliConfirmedChange{
        .change = unsaved.change,
        .unfinished = std::move(unfinished),
        .nextAction = nextAction,
        .reason = failure::CliFailureReason::CERTIFICATE_MATERIAL,
    };
}

// No issuance id and no local failure are at hand here, so the command carries "--issuance-id
// <issuance-id>" for the user to fill in from the list command, and keeps the original output
// directory.
failure::CliConfirmedChange LeafArtifactOptions::unidentifiedLeaf(const Output& output,
                                                                  const util::PrintedCommand& listCommand) {
    return failure::CliConfirmedChange{
        .change = "The server answered that it issued a leaf certificate",
        .unfinished = "its answer carried no valid issuance id, so its artifacts were not saved",
        .nextAction = "Run " + listCommand.quoted() + " to find the leaf it issued, then " +
                      artifactCommand(output, std::nullopt, false) +
                      " to download its artifacts, without issuing another leaf.",
        .reason = failure::CliFailureReason::CERTIFICATE_MATERIAL,
    };
}

std::exception_ptr LeafArtifactOptions::against(const std::optional<UnsavedArtifacts>& unsaved,
                                                std::exception_ptr failure) {
    // With nothing issued and pending, the failure goes back unchanged.
    if (!unsaved) {
        return failure;
    }
    // The failure serves twice: it shapes the wording, and it is handed on with the change.
    return failure::CliConfirmedChangeException::against(unsavedArtifacts(*unsaved, failure), failure);
}

}  // namespace keldrow::cli::service::leaf
