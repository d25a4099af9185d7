/*
 * Fetches the artifact archive of an existing leaf issuance again and unpacks it to disk. The run
 * settles scope, output profile and password first, then looks the issuance up, downloads the
 * archive and hands it to the staging service for publishing. Two variables declared ahead of the
 * try block follow the progress: one tells the failure path what the server has already answered,
 * the other holds the notice for an interrupt. Both are filled once the server has answered, so an
 * earlier failure is reported without them.
 */
#include "cli/command/cert/CertDownloadArtifactCommand.h"

#include "cli/CliServices.h"
#include "cli/console/CliUx.h"
#include "cli/console/InteractiveInput.h"
#include "cli/service/leaf/LeafArtifactOptions.h"
#include "cli/service/leaf/LeafArtifactStaging.h"
#include "cli/service/leaf/LeafCommandService.h"
#include "client/KeldrowIssuedLeafException.h"
#include "util/Log.h"

namespace keldrow::cli::command::cert {

using service::leaf::LeafArtifactOptions;
using service::leaf::LeafArtifactStaging;
using service::leaf::LeafCommandService;

void CertDownloadArtifactCommand::declareOptions(CliCommandDeclaration& declaration) {
    // Marked as required, which is why run() dereferences the optional without testing it.
    declaration.option(issuanceId_, "--issuance-id", "Leaf issuance ID").required();
    declaration
        .option(outputProfile_, "--output-profile", "ZIP output profile: BOTH, PKCS12_ONLY, or PEM_ONLY")
        .candidates(std::vector<std::string>{"BOTH", "PKCS12_ONLY", "PEM_ONLY"});
    declaration.option(outDir_, "--out-dir", "Directory where the artifact files are written");
    declaration.flag(generatePassword_, "--generate-password",
                     "Generate the PKCS#12 password locally and save it beside the keystore");
    declaration.flag(showGeneratedPassword_, "--show-generated-password",
                     "Display a locally generated PKCS#12 password once");
}

void CertDownloadArtifactCommand::run() {
    const auto log = util::logger("keldrow.cli.command.cert.CertDownloadArtifactCommand");
    // From the server's answer on, a failure names the issuance and how to fetch it again.
    std::optional<LeafArtifactOptions::UnsavedArtifacts> received;
    util::InterruptCleanup::Registration unsavedNotice;
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        const auto profile =
            LeafArtifactOptions::check(outputProfile_, generatePassword_, showGeneratedPassword_);
        // Needs the checked profile, and is settled before the lookup and the download below, so a
        // problem with the password ends the run before the archive is requested.
        const std::optional<util::SecretString> password =
            LeafArtifactOptions::password(profile, generatePassword_, console::InteractiveInput::readSecret);
        auto& leaves = services().get<LeafCommandService>();
        // The issuance must belong to the selected scope before anything is fetched.
        leaves.find(baseUrl, scope.teamCode, scope.environment, *issuanceId_);
        // Made once the server answered: the options are those a later run needs then.
        const auto answered = [&] {
            return LeafArtifactOptions::UnsavedArtifacts{
                "The server answered the artifact download of leaf certificate " + issuanceId_->toString(),
                "its artifacts were not saved", *issuanceId_,
                LeafArtifactOptions::Output{profile, outDir_, generatePassword_, showGeneratedPassword_,
                                            printedCommand("keldrow cert artifact")}};
        };
        // Wrapped as a secret straight from the spinner's result, so the archive is not kept in a
        // plain named string.
        const util::SecretString archive(console::CliUx::withSpinner("Downloading leaf artifacts", [&] {
            try {
                return leaves.downloadArtifact(baseUrl, *issuanceId_, util::enumName(profile), password);
            } catch (const client::KeldrowIssuedLeafException&) {
                // This exception type means that the server did answer, though the result is
                // unusable. Noting it here, before the rethrow, lets the outer handler report the
                // issuance; other exceptions pass by and leave received empty.
                received = answered();
                throw;
            }
        }));
        received = answered();
        // Covers the time between the finished download and the saved files. The null exception
        // pointer stands for "no cause", since nothing has failed at this point.
        unsavedNotice = failure::CliConfirmedChangeException::namedOnInterrupt(
            LeafArtifactOptions::unsavedArtifacts(*received, nullptr));
        // The password is passed on only if it was generated here; one that the user typed becomes
        // nullopt. The callback lets publish() withdraw the interrupt notice, which would be wrong
        // once the artifacts are saved.
        const auto published = services().get<LeafArtifactStaging>().publish(
            archive.reveal(), outDir_, generatePassword_ ? password : std::nullopt,
            [&] { unsavedNotice.release(); });
        if (published.passwordFile && showGeneratedPassword_) {
            console::CliUx::warn("Generated PKCS#12 password (save it now; it will not be shown again):");
            console::CliUx::info(password->reveal());
        }
        console::CliUx::success("Leaf artifacts downloaded");
        console::CliUx::row("issuanceId", issuanceId_->toString());
        console::CliUx::row("directory", published.directory.string());
        console::CliUx::row("zip", published.archive.string());
        if (published.passwordFile) {
            console::CliUx::row("pkcs12PasswordFile", published.passwordFile->string());
        }
    } catch (const std::exception&) {
        // With received still empty the failure concerns a run that got no answer; otherwise the
        // report also names the issuance and its unsaved artifacts.
        console::CliUx::failGracefully("Leaf artifact download failed",
                                       LeafArtifactOptions::against(received, std::current_exception()),
                                       *log);
    }
}

}  // namespace keldrow::cli::command::cert
