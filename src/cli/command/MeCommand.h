#pragma once

#include "cli/config/CliScopedCommandSupport.h"

namespace keldrow::cli::command {

// `keldrow me`: whose session is stored for the origin, team and environment.
class MeCommand final : public config::CliScopedCommandSupport {
  public:
    MeCommand() : CliScopedCommandSupport("me", "Show the authenticated user for the active CLI session") {}

    void run() override;
};

}  // namespace keldrow::cli::command
