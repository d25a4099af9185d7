#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command::ca::trust {

// `keldrow ca trust`: the CA certificates of the platform's trust stores.
// Alone it names its sub-commands.
class CaTrustCommand final : public CliCommand {
  public:
    CaTrustCommand()
        : CliCommand("trust", "List, install, verify, or remove a CA from a platform trust store") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command::ca::trust
