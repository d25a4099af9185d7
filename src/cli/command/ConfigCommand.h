#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command {

// `keldrow config`: the stored per-server preferences. Alone it says which
// sub-command to use.
class ConfigCommand final : public CliCommand {
  public:
    ConfigCommand() : CliCommand("config", "Manage CLI preferences") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command
