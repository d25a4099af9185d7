/*
 * Declares a command with one input: declareOptions binds identifier_ to the positional parameter
 * and run reads it, so the command line has to be parsed before run is called.
 */
#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::users {

// `keldrow users credential-state`: where an account's credential stands.
class UsersCredentialStateCommand final : public command::CliCommandSupport {
  public:
    UsersCredentialStateCommand()
        : CliCommandSupport("credential-state", "Show a user's credential lifecycle state") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string identifier_;
};

}  // namespace keldrow::cli::command::users
