/*
 * Walks the resolved stores one by one, looks the CA up, uninstalls it where it can be removed and
 * looks again to confirm that the store no longer reports it.
 */
#include "cli/command/ca/trust/CaTrustUninstallCommand.h"

#include "cli/console/CliUx.h"
#include "util/Errors.h"

namespace keldrow::cli::command::ca::trust {

void CaTrustUninstallCommand::execute(const Service& service, const std::vector<Target>& targets,
                                      const service::trust::TrustCertificate& certificate) {
    for (const Target target : targets) {
        const std::string id(target.id());
        const auto before = service.verify(target, certificate, profile());
        // Removal goes by removable, not by the presence's own truth value, so a copy the store
        // does not trust is still taken out. A store with nothing to remove is reported and
        // skipped, not treated as a failure.
        if (!before.removable) {
            console::CliUx::info("The matching certificate is not installed in " + id);
            showRemark(before);
            continue;
        }
        if (!before) {
            showRemark(before);  // what is about to go although the store did not trust the CA
        }
        service.uninstall(target, certificate, profile());
        // Recorded before the second look, so that a failure there still names this store as
        // changed.
        storeChanged("removed from", id);
        const auto after = service.verify(target, certificate, profile());
        if (after) {
            throw util::StateError(
                "The platform command completed, but the certificate is still present in " + id);
        }
        console::CliUx::success("CA removed and verified from " + id);
        showRemark(after);
    }
}

}  // namespace keldrow::cli::command::ca::trust
