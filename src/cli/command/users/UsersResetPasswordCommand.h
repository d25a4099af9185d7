/*
 * Declares a command whose two inputs are bound in declareOptions and read in run; confirm_ stays
 * empty until --confirm is parsed, which keeps a missing value apart from an empty one.
 */
#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::users {

// `keldrow users reset-password`: a new one-time credential, shown once.
class UsersResetPasswordCommand final : public command::CliCommandSupport {
  public:
    UsersResetPasswordCommand()
        : CliCommandSupport("reset-password", "Issue a one-time temporary password") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string identifier_;
    std::optional<std::string> confirm_;
};

}  // namespace keldrow::cli::command::users
