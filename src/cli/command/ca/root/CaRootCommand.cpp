/*
 * Groups the root CA commands under one parent and does no CA work itself. Declaring it registers
 * the children by type, and running it prints their names as a usage hint.
 */
#include "cli/command/ca/root/CaRootCommand.h"

#include "cli/command/ca/root/CaClearCommand.h"
#include "cli/command/ca/root/CaCreateCommand.h"
#include "cli/command/ca/root/CaImportCommand.h"
#include "cli/command/ca/root/CaRootDownloadCommand.h"
#include "cli/command/ca/root/CaRootListCommand.h"
#include "cli/command/ca/root/CaRootRetireCommand.h"
#include "cli/command/ca/root/CaRootRevokeCommand.h"
#include "cli/command/ca/root/CaRootSetupCommand.h"
#include "cli/command/ca/root/CaShowCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::ca::root {

void CaRootCommand::declare(CliCommandDeclaration& declaration) {
    // One line per child, in help order: list, create, import, show, remove,
    // setup, download, retire, revoke.
    declaration.subcommand<CaRootListCommand>();
    // The children bring their own names, which can differ from the class name: CaClearCommand,
    // for one, registers as "remove".
    declaration.subcommand<CaCreateCommand>();
    declaration.subcommand<CaImportCommand>();
    declaration.subcommand<CaShowCommand>();
    declaration.subcommand<CaClearCommand>();
    declaration.subcommand<CaRootSetupCommand>();
    declaration.subcommand<CaRootDownloadCommand>();
    declaration.subcommand<CaRootRetireCommand>();
    declaration.subcommand<CaRootRevokeCommand>();
}

void CaRootCommand::run() {
    // This list is written by hand and does not follow from the declarations above, so a child
    // that is added or renamed must be changed here as well.
    console::CliUx::info("Use: keldrow ca root list|download|setup|create|import|show|remove|retire|revoke");
}

}  // namespace keldrow::cli::command::ca::root
