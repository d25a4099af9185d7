/*
 * Ties the ten account commands together under `keldrow users`. The parent does no account work:
 * declare() registers the sub-commands by type, and run() prints a hint with their names.
 */
#include "cli/command/users/UsersCommand.h"

#include "cli/command/users/UsersCreateCommand.h"
#include "cli/command/users/UsersCredentialStateCommand.h"
#include "cli/command/users/UsersDeleteCommand.h"
#include "cli/command/users/UsersDisableCommand.h"
#include "cli/command/users/UsersEnableCommand.h"
#include "cli/command/users/UsersListCommand.h"
#include "cli/command/users/UsersResetPasswordCommand.h"
#include "cli/command/users/UsersRoleCommand.h"
#include "cli/command/users/UsersShowCommand.h"
#include "cli/command/users/UsersUpdateCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::users {

void UsersCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<UsersListCommand>();
    declaration.subcommand<UsersShowCommand>();
    declaration.subcommand<UsersCreateCommand>();
    declaration.subcommand<UsersUpdateCommand>();
    declaration.subcommand<UsersRoleCommand>();
    declaration.subcommand<UsersCredentialStateCommand>();
    declaration.subcommand<UsersResetPasswordCommand>();
    declaration.subcommand<UsersDisableCommand>();
    declaration.subcommand<UsersEnableCommand>();
    declaration.subcommand<UsersDeleteCommand>();
}

// The names are written out by hand, in the order of the registrations above, and are not derived
// from them. A sub-command added, renamed or removed there has to be changed here as well. The
// adjacent literals join into one string, so the hint prints as a single line.
void UsersCommand::run() {
    console::CliUx::info(
        "Use: keldrow users list | show | create | update | role | credential-state | reset-password | "
        "disable | "
        "enable | delete");
}

}  // namespace keldrow::cli::command::users
