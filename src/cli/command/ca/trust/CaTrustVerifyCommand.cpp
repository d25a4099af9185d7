/*
 * Looks the CA up in the resolved stores in turn and throws at the first one that does not confirm
 * it, so later stores are then not looked at.
 */
#include "cli/command/ca/trust/CaTrustVerifyCommand.h"

#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::command::ca::trust {

void CaTrustVerifyCommand::execute(const Service& service, const std::vector<Target>& targets,
                                   const service::trust::TrustCertificate& certificate) {
    for (const Target target : targets) {
        const std::string id(target.id());
        const auto presence = service.verify(target, certificate, profile());
        // Tested ahead of the plain not-found case below, which has the same presence condition
        // and would otherwise hide the remark. A blank remark falls through to that case.
        if (!presence && !util::isBlank(presence.remark)) {
            // The store holds the CA in a way the user has to act on: say where.
            throw failure::CliUserMessageException(
                "The CA is not installed and verified in " + id + ". " + presence.remark,
                failure::CliFailureReason::CONFLICT);
        }
        if (!presence) {
            throw util::StateError("The matching certificate was not found in the " + id + " trust store");
        }
        console::CliUx::success("CA is installed and verified in " + id);
        showRemark(presence);
    }
}

}  // namespace keldrow::cli::command::ca::trust
