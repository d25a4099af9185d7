#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command {

// `keldrow config show`: what the connection file holds per origin, whether the
// token-verification metadata of each origin is stored, and the base URL and
// scope that a command would use now, with their sources. It only reads.
class ConfigShowCommand final : public CliCommand {
  public:
    ConfigShowCommand() : CliCommand("show", "Show stored and effective CLI preferences") {}

    void run() override;
};

}  // namespace keldrow::cli::command
