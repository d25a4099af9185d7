/*
 * Supplies the wording for switching an account to ACTIVE; lookup, confirmation and sending are
 * inherited.
 */
#pragma once

#include "cli/command/users/UsersStatusChangeCommand.h"

namespace keldrow::cli::command::users {

// `keldrow users enable`.
class UsersEnableCommand final : public UsersStatusChangeCommand {
  public:
    // Wording keeps views, not copies, so these texts must outlive the command; string literals
    // do.
    UsersEnableCommand()
        : UsersStatusChangeCommand(
              "enable", "Enable a disabled user account",
              {"ACTIVE", "Enabling user account", "User account enabled", "User enable failed",
               "User account changed on the server; no enable was applied. Run the command again to refresh "
               "it.",
               "keldrow.cli.command.users.UsersEnableCommand"}) {}
};

}  // namespace keldrow::cli::command::users
