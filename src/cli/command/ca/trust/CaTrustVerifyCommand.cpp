#include "cli/command/ca/trust/CaTrustVerifyCommand.h"

#include "cli/console/CliUx.h"
#include "util/Errors.h"

namespace keldrow::cli::command::ca::trust {

void CaTrustVerifyCommand::execute(const Service& service, const std::vector<Target>& targets,
                                   const service::trust::TrustCertificate& certificate) {
    for (const Target target : targets) {
        const std::string id(target.id());
        const auto presence = service.verify(target, certificate, profile());
        if (!presence) {
            throw util::StateError("The matching certificate was not found in the " + id + " trust store");
        }
        console::CliUx::success("CA is installed and verified in " + id);
        showRemark(presence);
    }
}

}  // namespace keldrow::cli::command::ca::trust
