#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::users {

// `keldrow users update`: display name, e-mail address or status, sent with the
// version just read.
class UsersUpdateCommand final : public command::CliCommandSupport {
  public:
    UsersUpdateCommand() : CliCommandSupport("update", "Update user account details") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string identifier_;
    std::optional<std::string> displayName_;
    std::optional<std::string> email_;
    std::optional<std::string> status_;
};

}  // namespace keldrow::cli::command::users
