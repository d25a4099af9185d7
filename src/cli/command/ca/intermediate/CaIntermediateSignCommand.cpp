/*
 * Signs an intermediate request with the Root key from a backup and, on request, activates the
 * result on the server. Signing yields the signed intermediate and its scope; that scope is stored
 * as the preference and also drives the upload. Activation follows only after signing has
 * succeeded, and it runs under a guard that is released once success has been reported. Both paths
 * end by listing the output files, and exceptions from either stage meet in one handler.
 */
#include "cli/command/ca/intermediate/CaIntermediateSignCommand.h"

#include "cli/CliServices.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/console/CliUx.h"
#include "cli/console/InteractiveInput.h"
#include "cli/service/ca/IntermediateActivationService.h"
#include "cli/service/ca/IntermediateSigningService.h"
#include "client/PendingServerChange.h"
#include "util/Log.h"

namespace keldrow::cli::command::ca::intermediate {

using console::CliUx;

void CaIntermediateSignCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(backup_, "--backup", "Encrypted OpenPGP Root CA backup (.asc)").required();
    declaration.option(manifest_, "--manifest", "Versioned Intermediate signing manifest JSON").required();
    declaration.flag(upload_, "--upload", "Upload and activate the signed entry after signing");
    // Passed on only with the activation call, so it has no effect on a run without the upload
    // flag.
    declaration.flag(replaceActive_, "--replace-active",
                     "Explicitly allow replacement of the currently active Intermediate");
}

void CaIntermediateSignCommand::run() {
    const auto log = util::logger("keldrow.cli.command.ca.intermediate.CaIntermediateSignCommand");
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        // Asked for before the spinner starts, so the prompt and the progress display do not share
        // the terminal. The server address is obtained first, so a failure there comes before the
        // user has typed anything.
        const util::SecretString passphrase =
            console::InteractiveInput::readSecret("Root backup passphrase> ");
        const auto result = CliUx::withSpinner("Signing Intermediate CSR", [&] {
            return services().get<service::ca::IntermediateSigningService>().sign(baseUrl, backup_, manifest_,
                                                                                  passphrase);
        });
        // Refers into the result, which lives until the end of the try block and so outlasts the
        // uses below.
        const auto& signedIntermediate = result.signedIntermediate;
        // Later commands without scope options work in the scope just signed for.
        context().setPreferences(std::nullopt, result.scope.team(), result.scope.environment());
        log->info("offline Intermediate signing succeeded: requestId={} uploadRequested={}",
                  signedIntermediate.requestId, upload_ ? "true" : "false");
        // The scope has been stored by now, so a failed activation does not undo that step.
        if (upload_) {
            // Resolved again: the scope just stored may have made its origin the active one.
            const client::BaseUrl uploadUrl(resolveBaseUrl().value());
            // Must exist before the activation call: from then on the server may have changed even
            // if no answer arrives. It carries the text for the activated state and the command
            // for checking it.
            client::PendingServerChange pending(std::string(CaLifecycleOutput::activated),
                                                std::string(CaLifecycleOutput::intermediateCheck));
            const auto response = CliUx::withSpinner("Activating signed Intermediate", [&] {
                return services().get<service::ca::IntermediateActivationService>().activate(
                    uploadUrl, result.scope, signedIntermediate, replaceActive_);
            });
            CliUx::success("Activated Intermediate request " + signedIntermediate.requestId + " (" +
                           response.intermediateId.value_or("") + ")");
            // Released only after the success line is out, so an exception during activation or
            // while printing that line still finds the guard armed.
            pending.release();
            CliUx::row("requestVersion", std::to_string(response.requestVersion));
            CliUx::row("intermediateVersion", std::to_string(response.intermediateVersion));
            CliUx::row("familyVersion", std::to_string(response.familyVersion));
        }
        CaLifecycleOutput::emptyLine();
        CliUx::section("🧾 Signed Intermediate outputs");
        CliUx::row("certificate", signedIntermediate.certificatePath.string());
        CliUx::row("chain", signedIntermediate.chainPath.string());
        CliUx::row("fingerprint", signedIntermediate.fingerprintSha256);
        CliUx::row("notAfter", signedIntermediate.notAfter.toString());
        CaLifecycleOutput::emptyLine();
        // Reached with the upload flag only if activation did not throw, which is why the flag
        // alone can select the text.
        CliUx::row("activation",
                   upload_ ? "uploaded and activated" : "not requested; use --upload after review");
    } catch (const std::exception&) {
        // Signing and activation failures both arrive here. The three texts cover an activation
        // conflict: the prefix, the explanation that nothing was retried, and the command that
        // shows the current state.
        CaLifecycleOutput::handleFailure(
            "Intermediate signing", std::current_exception(),
            {"intermediate activation conflict: correlationId=",
             "Activation was rejected because server state changed; no activation retry was attempted.",
             "keldrow ca intermediate status"},
            *log);
    }
}

}  // namespace keldrow::cli::command::ca::intermediate
