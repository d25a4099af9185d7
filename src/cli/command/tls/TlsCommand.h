#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command::tls {

// `keldrow tls`: the per-origin TLS trust profiles. Alone it names its
// sub-commands.
class TlsCommand final : public CliCommand {
  public:
    TlsCommand() : CliCommand("tls", "Manage origin-scoped TLS trust profiles") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

}  // namespace keldrow::cli::command::tls
