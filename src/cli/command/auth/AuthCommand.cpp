#include "cli/command/auth/AuthCommand.h"

#include "cli/CliUx.h"

namespace keldrow::cli::command::auth {

void AuthCommand::declare(CliCommandDeclaration&) {
    // device, password, logout, logout-all
}

void AuthCommand::run() {
    CliUx::section("\U0001F510 Authentication");
    CliUx::row("recommended", "keldrow auth device");
    CliUx::row("alternative", "keldrow auth password");
    CliUx::row("logout", "keldrow auth logout");
    CliUx::row("logoutAll", "keldrow auth logout-all");
}

}  // namespace keldrow::cli::command::auth
