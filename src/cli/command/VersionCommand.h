#pragma once

#include <string>

#include "cli/CliCommand.h"
#include "cli/config/CliConfiguration.h"

namespace keldrow::cli::command {

// `keldrow version`: prints the version line and nothing else.
class VersionCommand final : public CliCommand {
  public:
    VersionCommand() : CliCommand("version", "Show the CLI version") {}

    // The configured application version, or "unknown" when none is configured.
    static std::string currentVersion(const config::CliConfiguration& configuration);

    void run() override;
};

}  // namespace keldrow::cli::command
