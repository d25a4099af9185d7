/*
 * Sends an offline-signed Intermediate certificate and its issuer chain to the server and prints
 * what the server recorded. run() resolves the base URL and scope, hands both file paths to the
 * activation service behind a spinner, then prints the IDs, status, fingerprint and versions from
 * the answer. A pending-change notice is held from before the call until success has been printed.
 * A std::exception from any of these steps ends in one handler, which also gets the wording for a
 * conflict.
 */
#include "cli/command/ca/intermediate/CaIntermediateActivateCommand.h"

#include "cert/x509/CertificateCodec.h"
#include "cli/CliServices.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/console/CertificateDisplay.h"
#include "cli/console/CliUx.h"
#include "cli/service/ca/IntermediateActivationService.h"
#include "client/PendingServerChange.h"
#include "util/Log.h"

namespace keldrow::cli::command::ca::intermediate {

using console::CliUx;

void CaIntermediateActivateCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(name_, "--name", "Intermediate name").required();
    // Left out, this stays an empty optional and is handed to the service as such; only the
    // conflict text in run() replaces it with the word null.
    declaration.option(requestId_, "--request-id", "Optional advanced request ID override");
    declaration.option(certificate_, "--intermediate-cert", "Path to signed intermediate certificate PEM")
        .required();
    declaration.option(chain_, "--chain", "Path to the issuer chain PEM produced during offline signing")
        .required();
    declaration.flag(replaceActive_, "--replace-active",
                     "Explicitly allow replacement of the currently active Intermediate");
}

void CaIntermediateActivateCommand::run() {
    const auto log = util::logger("keldrow.cli.command.ca.intermediate.CaIntermediateActivateCommand");
    try {
        // The server is settled before the scope, because a --base-url given for this run decides
        // which origin's stored scope resolveScope() reads.
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        // Created before the request goes out, so the notice already stands while the answer is
        // outstanding.
        client::PendingServerChange pending(std::string(CaLifecycleOutput::activated),
                                            std::string(CaLifecycleOutput::intermediateCheck));
        const auto response = CliUx::withSpinner("Activating signed intermediate", [&] {
            return services().get<service::ca::IntermediateActivationService>().activateFromFiles(
                baseUrl, scope.teamCode, scope.environment, name_, requestId_, certificate_, chain_,
                replaceActive_);
        });
        CliUx::success("Intermediate activated on server");
        // Released only after the success line, so there is no moment when the outcome is neither
        // announced on screen nor covered by the notice.
        pending.release();
        CaLifecycleOutput::emptyLine();
        CliUx::section("🛰️ Activation");
        CliUx::row("requestId", response.requestId);
        CliUx::row("issuanceId", response.intermediateId);
        CliUx::row("status", CliUx::humanStatus(response.status));
        CliUx::row("activatedAt", response.activatedAtUtc);
        // Both fingerprint rows come from the same SHA-256 value, once in the display form and
        // once normalized for comparison by scripts.
        CliUx::row("fingerprint.human",
                   console::CertificateDisplay::fingerprintHuman(response.fingerprintSha256));
        CliUx::row("fingerprint.machine",
                   cert::x509::CertificateCodec::normalizeFingerprint(response.fingerprintSha256));
        CliUx::row("requestVersion", std::to_string(response.requestVersion));
        CliUx::row("intermediateVersion", std::to_string(response.intermediateVersion));
        CliUx::row("familyVersion", std::to_string(response.familyVersion));
        CaLifecycleOutput::emptyLine();
        CliUx::section("🧭 Next");
        CliUx::row("command", "keldrow ca intermediate status");
    } catch (const std::exception&) {
        // Without --request-id and with --name int-dev this reads "intermediate activation
        // conflict: requestId=null name=int-dev correlationId=", left open at the end for the
        // correlation ID.
        const std::string prefix =
            "intermediate activation conflict: requestId=" + requestId_.value_or("null") + " name=" + name_ +
            " correlationId=";
        CaLifecycleOutput::handleFailure("Intermediate activate", std::current_exception(),
                                         {prefix,
                                          "Intermediate activation was rejected because server state "
                                          "changed; no certificate was activated.",
                                          "keldrow ca intermediate status"},
                                         *log);
    }
}

}  // namespace keldrow::cli::command::ca::intermediate
