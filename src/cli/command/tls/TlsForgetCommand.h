#pragma once

#include <string>

#include "cli/CliCommand.h"

namespace keldrow::cli::command::tls {

// `keldrow tls forget`: drops an origin's stored trust, confirmed by `--yes`.
class TlsForgetCommand final : public CliCommand {
  public:
    TlsForgetCommand() : CliCommand("forget", "Forget persisted TLS trust for an origin") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    std::string origin_;
    bool yes_ = false;
};

}  // namespace keldrow::cli::command::tls
