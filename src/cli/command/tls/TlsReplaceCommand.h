#pragma once

#include <string>

#include "cli/CliCommand.h"

namespace keldrow::cli::command::tls {

// `keldrow tls replace`: overwrites an origin's stored profile with the pin of
// the certificate it presents now, named by `--fingerprint`.
class TlsReplaceCommand final : public CliCommand {
  public:
    TlsReplaceCommand() : CliCommand("replace", "Explicitly replace an existing TOFU fingerprint") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    std::string origin_;
    std::string fingerprint_;
};

}  // namespace keldrow::cli::command::tls
