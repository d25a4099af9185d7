#pragma once

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::auth {

// `keldrow auth logout-all`: asks the server of every stored session to revoke
// all of the user's sessions, then deletes the session file.
class LogoutAllCommand final : public command::CliCommandSupport {
  public:
    LogoutAllCommand()
        : CliCommandSupport("logout-all", "Revoke every server session and clear local credentials") {}

    void run() override;
};

}  // namespace keldrow::cli::command::auth
