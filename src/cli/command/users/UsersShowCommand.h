#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::users {

// `keldrow users show`: one account, found by user name or UUID.
class UsersShowCommand final : public command::CliCommandSupport {
  public:
    UsersShowCommand() : CliCommandSupport("show", "Show an active user account by username or UUID") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string identifier_;
};

}  // namespace keldrow::cli::command::users
