#include "cli/command/ConfigCommand.h"

#include "cli/CliUx.h"
#include "cli/command/ConfigSetCommand.h"
#include "cli/command/ConfigShowCommand.h"

namespace keldrow::cli::command {

void ConfigCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<ConfigSetCommand>();
    declaration.subcommand<ConfigShowCommand>();
}

void ConfigCommand::run() {
    CliUx::info("Use: keldrow config set|show");
}

}  // namespace keldrow::cli::command
