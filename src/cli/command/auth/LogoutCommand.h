#pragma once

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::auth {

// `keldrow auth logout`: revokes the session of the current origin, team and
// environment and removes it locally, whatever the server answers.
class LogoutCommand final : public command::CliCommandSupport {
  public:
    LogoutCommand() : CliCommandSupport("logout", "Revoke the current session and clear local credentials") {}

    void run() override;
};

}  // namespace keldrow::cli::command::auth
