/*
 * Declares a command with two plain string inputs; declareOptions marks both as required, so run
 * reads them without testing whether they were given.
 */
#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::users {

// `keldrow users role`: assigns one built-in role.
class UsersRoleCommand final : public command::CliCommandSupport {
  public:
    UsersRoleCommand() : CliCommandSupport("role", "Assign a built-in role to a user account") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string identifier_;
    std::string role_;
};

}  // namespace keldrow::cli::command::users
