#include "cli/command/auth/AuthCommand.h"

#include "cli/CliUx.h"
#include "cli/command/auth/AuthFlowCommand.h"
#include "cli/command/auth/LogoutAllCommand.h"
#include "cli/command/auth/LogoutCommand.h"
#include "cli/command/auth/PasswordCommand.h"

namespace keldrow::cli::command::auth {

void AuthCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<AuthFlowCommand>();
    declaration.subcommand<PasswordCommand>();
    declaration.subcommand<LogoutCommand>();
    declaration.subcommand<LogoutAllCommand>();
}

void AuthCommand::run() {
    CliUx::section("\U0001F510 Authentication");
    CliUx::row("recommended", "keldrow auth device");
    CliUx::row("alternative", "keldrow auth password");
    CliUx::row("logout", "keldrow auth logout");
    CliUx::row("logoutAll", "keldrow auth logout-all");
}

}  // namespace keldrow::cli::command::auth
