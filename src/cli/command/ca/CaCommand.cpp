/*
 * Groups the four CA child commands under one parent command and prints a usage hint when that
 * parent is run by itself. The parent's own run does no CA work and contacts no server; that is
 * left to the children.
 */
#include "cli/command/ca/CaCommand.h"

#include "cli/command/ca/CaStatusCommand.h"
#include "cli/command/ca/intermediate/CaIntermediateCommand.h"
#include "cli/command/ca/root/CaRootCommand.h"
#include "cli/command/ca/trust/CaTrustCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::ca {

void CaCommand::declare(CliCommandDeclaration& declaration) {
    // One line per child, in help order: status, root, intermediate, trust.
    declaration.subcommand<CaStatusCommand>();
    declaration.subcommand<root::CaRootCommand>();
    declaration.subcommand<intermediate::CaIntermediateCommand>();
    declaration.subcommand<trust::CaTrustCommand>();
}

void CaCommand::run() {
    console::CliUx::info("Use: keldrow ca status | keldrow ca root ... | keldrow ca intermediate ...");
}

}  // namespace keldrow::cli::command::ca
