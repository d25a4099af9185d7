#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate`: the server's Intermediate CAs. Alone it names its
// sub-commands.
class CaIntermediateCommand final : public CliCommand {
  public:
    CaIntermediateCommand() : CliCommand("intermediate", "Intermediate certificate authority commands") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command::ca::intermediate
