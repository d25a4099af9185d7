#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::users {

// `keldrow users delete`: soft-deletes an account, with its version and a reason.
class UsersDeleteCommand final : public command::CliCommandSupport {
  public:
    UsersDeleteCommand() : CliCommandSupport("delete", "Soft-delete a user account and revoke its access") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string identifier_;
    std::optional<std::string> confirm_;
    std::optional<std::string> reason_;
};

}  // namespace keldrow::cli::command::users
