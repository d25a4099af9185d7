/*
 * Registers the set and show sub-commands of `keldrow config`; the command's own run prints a
 * usage hint and touches no stored preference.
 */
#include "cli/command/ConfigCommand.h"

#include "cli/command/ConfigSetCommand.h"
#include "cli/command/ConfigShowCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command {

void ConfigCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<ConfigSetCommand>();
    declaration.subcommand<ConfigShowCommand>();
}

void ConfigCommand::run() {
    console::CliUx::info("Use: keldrow config set|show");
}

}  // namespace keldrow::cli::command
