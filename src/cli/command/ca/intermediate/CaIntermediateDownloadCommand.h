#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate download`: the public material of the active
// Intermediate. Alone it names its sub-commands.
class CaIntermediateDownloadCommand final : public CliCommand {
  public:
    CaIntermediateDownloadCommand()
        : CliCommand("download", "Download public active Intermediate material") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command::ca::intermediate
