/*
 * Takes the targets one by one and checks, installs and checks again, so a repeated run skips
 * stores that already match. The first error ends the loop: earlier stores stay changed and later
 * ones are not touched.
 */
#include "cli/command/ca/trust/CaTrustInstallCommand.h"

#include "cli/console/CliUx.h"
#include "util/Errors.h"

namespace keldrow::cli::command::ca::trust {

void CaTrustInstallCommand::execute(const Service& service, const std::vector<Target>& targets,
                                    const service::trust::TrustCertificate& certificate) {
    for (const Target target : targets) {
        const std::string id(target.id());
        if (const auto before = service.verify(target, certificate, profile())) {
            console::CliUx::info("The matching certificate is already installed in " + id);
            showRemark(before);
            continue;
        }
        service.install(target, certificate, profile());
        // Recorded before the second check, so that if this check fails, the base class can still
        // report the store as changed.
        storeChanged("added to", id);
        const auto after = service.verify(target, certificate, profile());
        if (!after) {
            throw util::StateError(
                "The platform command completed, but the certificate could not be verified afterward for " +
                id);
        }
        console::CliUx::success("CA installed and verified in " + id);
        showRemark(after);
    }
}

}  // namespace keldrow::cli::command::ca::trust
