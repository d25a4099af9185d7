#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command::cert {

// `keldrow cert`: leaf certificates and their audit. Alone it names its
// sub-commands.
class CertCommand final : public CliCommand {
  public:
    CertCommand() : CliCommand("cert", "Certificate operations") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command::cert
