#pragma once

#include <string>

#include "cli/CliCommand.h"

namespace keldrow::cli::command::tls {

// `keldrow tls trust-store`: stores a PEM trust store for an origin once a test
// handshake with it has succeeded.
class TlsTrustStoreCommand final : public CliCommand {
  public:
    TlsTrustStoreCommand() : CliCommand("trust-store", "Use a public PEM trust store for an HTTPS origin") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    std::string origin_;
    std::string path_;
};

}  // namespace keldrow::cli::command::tls
