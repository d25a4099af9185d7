#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command::ca::root {

// `keldrow ca root`: local offline roots and the server application Root. Alone
// it names its sub-commands.
class CaRootCommand final : public CliCommand {
  public:
    CaRootCommand()
        : CliCommand("root", "Manage local offline roots and server application Root lifecycle") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command::ca::root
