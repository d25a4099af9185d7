/*
 * Runs retirement and revocation through one fixed sequence: confirmation, server and scope,
 * warning, change, printed outcome. The subclass supplies the wording table and change(), which
 * makes the one service call; the table's showsExpectedVersions flag decides through urgent()
 * where the confirmation falls and how a mismatch is reported. Failures of either verb end in the
 * same handler with that verb's conflict texts.
 */
#include "cli/command/ca/intermediate/CaIntermediateLifecycleCommand.h"

#include "cli/CliServices.h"
#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "client/PendingServerChange.h"
#include "util/Errors.h"
#include "util/Log.h"

namespace keldrow::cli::command::ca::intermediate {

// reason_ is read from the parameter because wording_ is declared after it and not yet bound at
// that point. The table is kept by reference and must outlive the command.
CaIntermediateLifecycleCommand::CaIntermediateLifecycleCommand(std::string name, std::string description,
                                                               const Wording& wording)
    : CliScopedCommandSupport(std::move(name), std::move(description)),
      reason_(wording.defaultReason),
      wording_(wording) {}

void CaIntermediateLifecycleCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(intermediateId_, "--intermediate-id", "Intermediate certificate ID").required();
    declaration.option(confirm_, "--confirm", "Must exactly match --intermediate-id").required();
    // Starts out as the verb's default reason, so leaving the option out still sends one.
    declaration.option(reason_, "--reason", "Audit reason");
}

void CaIntermediateLifecycleCommand::requireConfirmation() const {
    if (confirm_ == intermediateId_) {
        return;
    }
    // Revocation tells the operator outright that nothing was attempted and how to rerun;
    // retirement raises a plain argument error below.
    if (urgent()) {
        throw failure::CliUserMessageException(
            "Confirmation mismatch: --confirm must exactly match --intermediate-id. No revocation was "
            "attempted.",
            failure::CliFailureReason::USER_INPUT,
            std::string("Set --confirm to the same UUID as --intermediate-id and rerun the command."));
    }
    throw util::ArgumentError("--confirm must match --intermediate-id");
}

void CaIntermediateLifecycleCommand::run() {
    const auto log = util::logger(wording_.logCategory);
    try {
        // Inside the try, so that a mismatch is reported by the handler below like other failures,
        // but before the server or scope is looked up.
        if (urgent()) {
            requireConfirmation();
        }
        // The base URL first, so that a --base-url of this run picks the
        // origin whose stored scope applies.
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        CaLifecycleOutput::warningBlock(wording_.warning, wording_.section, wording_.rows);
        // Retirement shows its warning first, so the operator reads the impact even when the
        // confirmation then fails. Either way the check precedes change().
        if (!urgent()) {
            requireConfirmation();
        }
        auto& service = services().get<service::ca::IntermediateCommandService>();
        // The text joins the verb and the ID, as in "retired the Intermediate <id>". The notice
        // lives until the end of the try block, past the printed outcome.
        const client::PendingServerChange pending(
            std::string(wording_.done) + " the Intermediate " + intermediateId_.toString(),
            std::string(CaLifecycleOutput::intermediateCheck));
        const Outcome outcome = console::CliUx::withSpinner(
            wording_.spinner, [&] { return change(service, baseUrl, scope.teamCode, scope.environment); });
        CaLifecycleOutput::printOutcome(wording_, outcome);
    } catch (const std::exception&) {
        CaLifecycleOutput::handleFailure(wording_.action, std::current_exception(), wording_.conflict, *log);
    }
}

}  // namespace keldrow::cli::command::ca::intermediate
