#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli {

// The top command `keldrow`. Alone it prints the version and where to start.
class KeldrowCli final : public CliCommand {
  public:
    KeldrowCli() : CliCommand("keldrow", "TLS trust, authentication, and certificate management CLI") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli
