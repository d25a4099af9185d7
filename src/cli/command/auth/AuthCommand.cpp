/*
 * Groups the sign-in and sign-out commands under `keldrow auth` and, when run alone, prints them
 * as a short guide.
 */
#include "cli/command/auth/AuthCommand.h"

#include "cli/command/auth/AuthFlowCommand.h"
#include "cli/command/auth/LogoutAllCommand.h"
#include "cli/command/auth/LogoutCommand.h"
#include "cli/command/auth/PasswordCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::auth {

void AuthCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<AuthFlowCommand>();
    declaration.subcommand<PasswordCommand>();
    declaration.subcommand<LogoutCommand>();
    declaration.subcommand<LogoutAllCommand>();
}

// The rows are fixed text, not built from the registrations in declare(), so a sub-command that is
// renamed or added there needs its row changed here too.
void AuthCommand::run() {
    console::CliUx::section("\U0001F510 Authentication");
    console::CliUx::row("recommended", "keldrow auth device");
    console::CliUx::row("alternative", "keldrow auth password");
    console::CliUx::row("logout", "keldrow auth logout");
    console::CliUx::row("logoutAll", "keldrow auth logout-all");
}

}  // namespace keldrow::cli::command::auth
