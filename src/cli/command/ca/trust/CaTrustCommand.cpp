#include "cli/command/ca/trust/CaTrustCommand.h"

#include "cli/CliUx.h"
#include "cli/command/ca/trust/CaTrustInstallCommand.h"
#include "cli/command/ca/trust/CaTrustUninstallCommand.h"
#include "cli/command/ca/trust/CaTrustVerifyCommand.h"

namespace keldrow::cli::command::ca::trust {

void CaTrustCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<CaTrustInstallCommand>();
    declaration.subcommand<CaTrustVerifyCommand>();
    declaration.subcommand<CaTrustUninstallCommand>();
}

void CaTrustCommand::run() {
    CliUx::info("Use: keldrow ca trust list|install|verify|remove");
}

}  // namespace keldrow::cli::command::ca::trust
