#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command::auth {

// `keldrow auth`: the sign-in and sign-out commands; alone, it names them.
class AuthCommand final : public CliCommand {
  public:
    AuthCommand() : CliCommand("auth", "Authentication commands") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command::auth
