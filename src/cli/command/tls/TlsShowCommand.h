#pragma once

#include <string>

#include "cli/CliCommand.h"

namespace keldrow::cli::command::tls {

// `keldrow tls show`: every stored trust profile, or the one of an origin.
class TlsShowCommand final : public CliCommand {
  public:
    TlsShowCommand() : CliCommand("show", "Show persisted TLS trust profiles") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    std::string origin_;
};

}  // namespace keldrow::cli::command::tls
