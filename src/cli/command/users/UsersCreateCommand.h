#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::users {

// `keldrow users create`: a new account and its one-time credential, shown once.
class UsersCreateCommand final : public command::CliCommandSupport {
  public:
    UsersCreateCommand()
        : CliCommandSupport("create", "Create a user account and issue an initial credential") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string username_;
    std::string displayName_;
    std::string email_;
    std::string role_ = "viewer";
};

}  // namespace keldrow::cli::command::users
