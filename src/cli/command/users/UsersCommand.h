#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command::users {

// `keldrow users`: the administration of the server's user accounts; alone, it
// names its sub-commands.
class UsersCommand final : public CliCommand {
  public:
    UsersCommand() : CliCommand("users", "Manage server user accounts") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command::users
