#pragma once

#include <optional>
#include <string>

#include "cli/CliCommand.h"

namespace keldrow::cli::command {

// `keldrow config set`: saves base URL, team code and environment as the
// preferences of one origin, which becomes the active one. Its options are its
// own and visible, not the shared overrides of the command bases.
class ConfigSetCommand final : public CliCommand {
  public:
    ConfigSetCommand() : CliCommand("set", "Save CLI backend and scope preferences") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    std::optional<std::string> baseUrl_;
    std::optional<std::string> teamCode_;
    std::optional<std::string> environment_;
};

}  // namespace keldrow::cli::command
