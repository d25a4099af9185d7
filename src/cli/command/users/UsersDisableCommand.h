/*
 * Supplies the wording for switching an account to DISABLED; the inherited run does the work.
 */
#pragma once

#include "cli/command/users/UsersStatusChangeCommand.h"

namespace keldrow::cli::command::users {

// `keldrow users disable`: the server also ends the account's sessions.
class UsersDisableCommand final : public UsersStatusChangeCommand {
  public:
    // The texts are matched to Wording by position and all are string views, so two swapped
    // entries would still compile.
    UsersDisableCommand()
        : UsersStatusChangeCommand(
              "disable", "Disable a user account and revoke its active sessions",
              {"DISABLED", "Disabling user account", "User account disabled", "User disable failed",
               "User account changed on the server; no disable was applied. Run the command again to refresh "
               "it.",
               "keldrow.cli.command.users.UsersDisableCommand"}) {}
};

}  // namespace keldrow::cli::command::users
