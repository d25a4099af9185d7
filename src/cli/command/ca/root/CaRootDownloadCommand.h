#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command::ca::root {

// `keldrow ca root download`: the public server Root material. Alone it names
// its sub-command.
class CaRootDownloadCommand final : public CliCommand {
  public:
    CaRootDownloadCommand() : CliCommand("download", "Download public server Root material") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command::ca::root
