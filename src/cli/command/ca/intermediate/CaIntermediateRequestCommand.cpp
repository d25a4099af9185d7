/*
 * Creates an Intermediate request on the server and prepares the files for offline signing. run()
 * checks the CSR output first, asks the server to provision the request, then shows or writes the
 * CSR, writes the signing manifest and prints the sign and activate commands to run next. Once the
 * server has answered, the request exists whatever happens locally, so created is filled at once
 * and attached to later failures.
 */
#include "cli/command/ca/intermediate/CaIntermediateRequestCommand.h"

#include <filesystem>

#include "cli/CliServices.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/console/CliUx.h"
#include "cli/service/ca/IntermediateCommandService.h"
#include "cli/service/ca/IntermediateSigningService.h"
#include "client/PendingServerChange.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command::ca::intermediate {

using console::CliUx;

void CaIntermediateRequestCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(name_, "--name", "Intermediate name").required();
    // Optional: the member starts as ecdsa-p256, which is sent when the option is left out.
    declaration.option(algorithm_, "--algorithm", "Intermediate key algorithm: ecdsa-p256 or rsa-3072");
    declaration.option(subjectDn_, "--subject-dn", "CSR subject DN, e.g. CN=keldrow-int-dev").required();
    declaration.flag(replaceActive_, "--replace-active",
                     "Explicitly allow replacement of the currently active Intermediate");
    declaration.option(csrOut_, "--csr-out", "Optional file path to persist returned CSR PEM");
    declaration.option(manifestOut_, "--manifest-out",
                       "Optional file path for the signing manifest (default: intermediate-<request "
                       "ID>-signing-manifest.json "
                       "in the current directory)");
}

void CaIntermediateRequestCommand::run() {
    const auto log = util::logger("keldrow.cli.command.ca.intermediate.CaIntermediateRequestCommand");
    // From the server's answer on, the request exists: a later failure names it.
    std::optional<failure::CliConfirmedChange> created;
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        const auto& signing = services().get<service::ca::IntermediateSigningService>();
        // A blank --csr-out counts as not given, and the CSR is then printed to the console.
        const bool csrToFile = csrOut_ && !util::isBlank(*csrOut_);
        if (csrToFile) {
            // Checked before the server is asked, so that an unusable path stops the run while no
            // request exists yet.
            signing.requireCsrOutput(*csrOut_);
        }
        // Covers the time in which the request may have reached the server but its ID is not yet
        // on screen.
        client::PendingServerChange pending(std::string(CaLifecycleOutput::requestCreated),
                                            std::string(CaLifecycleOutput::intermediateCheck));
        const auto response = CliUx::withSpinner("Creating intermediate request", [&] {
            return services().get<service::ca::IntermediateCommandService>().provision(
                baseUrl, scope.teamCode, scope.environment, name_, algorithm_, subjectDn_, replaceActive_);
        });
        // Set before anything else is done with the answer, so that even a refused request ID
        // below is reported together with the created request.
        created = CaLifecycleOutput::createdIntermediateRequest(
            response.requestId, "its signing manifest was not written", "creating another one",
            printedCommand("keldrow ca intermediate status"));
        // The checked ID goes into a file name and a printed command further down, so those use
        // this value and not the raw answer.
        const std::string requestId = CaLifecycleOutput::checkedRequestId(response.requestId);
        CliUx::success("Intermediate request created");
        CaLifecycleOutput::emptyLine();
        CliUx::section("📬 Request");
        CliUx::row("requestId", requestId);
        // Released once the request ID has been printed, since from then on the operator can find
        // the request.
        pending.release();
        CliUx::row("name", response.name);
        CliUx::row("status", CliUx::humanStatus(response.status));
        CliUx::row("algorithm", response.algorithm);
        CliUx::row("subjectDn", subjectDn_);
        CliUx::row("createdAt", response.createdAtUtc);
        CliUx::row("expiresAt", response.expiresAtUtc);
        CliUx::row("version", std::to_string(response.version));
        CliUx::row("familyVersion", std::to_string(response.familyVersion));

        CaLifecycleOutput::emptyLine();
        if (!csrToFile) {
            CliUx::section("🧾 CSR");
            // An answer without a CSR is shown as empty text and does not fail here.
            CliUx::infoLines(response.csrPem.value_or(""));
        } else {
            // A failure here leaves the request on the server and no manifest written, which is
            // what the text in created says.
            signing.writeCsrFile(*csrOut_, response.csrPem.value_or(""), "Unable to write CSR file: ");
            CliUx::section("🧾 CSR");
            CliUx::row("file", std::filesystem::absolute(*csrOut_).string());
        }
        // A blank --manifest-out falls back to the default too. For the request ID abc that is
        // intermediate-abc-signing-manifest.json in the current directory.
        const std::filesystem::path target =
            manifestOut_ && !util::isBlank(*manifestOut_)
                ? std::filesystem::path(*manifestOut_)
                : std::filesystem::path("intermediate-" + requestId + "-signing-manifest.json");
        // The returned path, not the target, is shown and put into the sign command, so that both
        // name the file as the writer reports it.
        const auto manifest = signing.writeManifest(response, target);
        CaLifecycleOutput::emptyLine();
        CliUx::section("🧾 Signing manifest");
        CliUx::row("file", manifest.string());
        CaLifecycleOutput::emptyLine();
        CliUx::section("🧭 Next");
        // Signing needs the server's Root but no scope: that is the manifest's.
        CliUx::commandRow("step1", CliCommandSupport::printedCommand("keldrow ca intermediate sign")
                                       .words("--backup <root-backup.asc>")
                                       .option("--manifest", manifest.string()));
        // The activation is refused without the replacement this request was allowed.
        util::PrintedCommand activate =
            printedCommand("keldrow ca intermediate activate")
                .option("--name", response.name.value_or(""))
                .option("--request-id", requestId)
                .words("--intermediate-cert <signed-cert.pem> --chain <chain.pem>");
        // Carried over from this run's own flag, so the pasted command matches the request.
        if (replaceActive_) {
            activate.words("--replace-active");
        }
        CliUx::commandRow("step2", activate);
    } catch (const std::exception&) {
        // created is still empty if the failure came before the server's answer; otherwise it
        // tells the operator that a request was left behind.
        CliUx::failGracefully(
            "Intermediate create failed",
            failure::CliConfirmedChangeException::against(created, std::current_exception()), *log);
    }
}

}  // namespace keldrow::cli::command::ca::intermediate
