/*
 * Runs one Root lifecycle change from start to finish: the warning, the confirmation, the server
 * call and the printed outcome. The derived class supplies the texts through the wording and the
 * server operation through `change`, which is called once, under the spinner, with the resolved
 * URL and scope. A failure at any of these steps goes to one handler, which gets the wording's
 * conflict texts.
 */
#include "cli/command/ca/root/CaRootLifecycleCommand.h"

#include "cli/CliServices.h"
#include "cli/console/CliUx.h"
#include "client/PendingServerChange.h"
#include "util/Errors.h"
#include "util/Log.h"

namespace keldrow::cli::command::ca::root {

// The wording is kept by reference, so it must outlive the command. The reason starts as the
// wording's default, which is why `--reason` is not required.
CaRootLifecycleCommand::CaRootLifecycleCommand(std::string name, std::string description,
                                               const Wording& wording)
    : CliScopedCommandSupport(std::move(name), std::move(description)),
      reason_(wording.defaultReason),
      wording_(wording) {}

void CaRootLifecycleCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(rootId_, "--root-id", "Server-managed Root ID").required();
    declaration.option(confirm_, "--confirm", "Must exactly match --root-id").required();
    declaration.option(reason_, "--reason", "Audit reason");
}

void CaRootLifecycleCommand::run() {
    const auto log = util::logger(wording_.logCategory);
    try {
        CaLifecycleOutput::warningBlock(wording_.warning, wording_.section, wording_.rows);
        // Checked before the scope and the service are asked for, so a mismatch ends the run with
        // no change requested.
        if (confirm_ != rootId_) {
            throw util::ArgumentError("--confirm must match --root-id");
        }
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        auto& service = services().get<service::ca::ApplicationRootCommandService>();
        // Built before the call and alive until the outcome is printed, so it spans the whole
        // request. Its texts name the Root and the command that shows whether the change took
        // place.
        const client::PendingServerChange pending(
            std::string(wording_.done) + " the Root " + rootId_.toString(),
            "Run " + printedCommand("keldrow ca root list").quoted() + " to see whether it did.");
        const Outcome outcome = console::CliUx::withSpinner(
            wording_.spinner, [&] { return change(service, baseUrl, scope.teamCode, scope.environment); });
        CaLifecycleOutput::printOutcome(wording_, outcome);
    } catch (const std::exception&) {
        CaLifecycleOutput::handleFailure(wording_.action, std::current_exception(), wording_.conflict, *log);
    }
}

}  // namespace keldrow::cli::command::ca::root
