#pragma once

#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command {

// `keldrow me`: whose session is stored for the origin, team and environment.
class MeCommand final : public command::CliScopedCommandSupport {
  public:
    MeCommand() : CliScopedCommandSupport("me", "Show the authenticated user for the active CLI session") {}

    void run() override;
};

}  // namespace keldrow::cli::command
