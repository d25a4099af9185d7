#pragma once

#include <string>

#include "cli/CliCommand.h"

namespace keldrow::cli::command::tls {

// `keldrow tls tofu`: shows the certificate an origin presents and pins it only
// when `--fingerprint` names exactly that certificate. Never prompts.
class TlsTofuCommand final : public CliCommand {
  public:
    TlsTofuCommand() : CliCommand("tofu", "Discover a certificate and explicitly approve its fingerprint") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    std::string origin_;
    std::string fingerprint_;
};

}  // namespace keldrow::cli::command::tls
