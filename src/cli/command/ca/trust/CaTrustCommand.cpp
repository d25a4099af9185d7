/*
 * Groups the trust store operations under one parent command: declare registers install, verify,
 * uninstall and list as subcommands, while run touches no trust store and only prints a usage line
 * with the words to type.
 */
#include "cli/command/ca/trust/CaTrustCommand.h"

#include "cli/command/ca/trust/CaTrustInstallCommand.h"
#include "cli/command/ca/trust/CaTrustListCommand.h"
#include "cli/command/ca/trust/CaTrustUninstallCommand.h"
#include "cli/command/ca/trust/CaTrustVerifyCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::ca::trust {

void CaTrustCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<CaTrustInstallCommand>();
    declaration.subcommand<CaTrustVerifyCommand>();
    declaration.subcommand<CaTrustUninstallCommand>();
    declaration.subcommand<CaTrustListCommand>();
}

void CaTrustCommand::run() {
    console::CliUx::info("Use: keldrow ca trust list|install|verify|remove");
}

}  // namespace keldrow::cli::command::ca::trust
