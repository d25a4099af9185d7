#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command::ca {

// `keldrow ca`: local root custody and the server-managed CAs. Alone it names
// its sub-commands.
class CaCommand final : public CliCommand {
  public:
    CaCommand() : CliCommand("ca", "Certificate authority operations (local custody + server-managed PKI)") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command::ca
