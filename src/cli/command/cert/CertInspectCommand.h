#pragma once

#include <filesystem>
#include <optional>

#include "cli/CliCommand.h"

namespace keldrow::cli::command::cert {

// `keldrow cert inspect`: names, fingerprint and validity of one local
// certificate file, and whether it carries the product identity marker. With
// `--keldrow` a certificate without the marker is a failure. Offline.
class CertInspectCommand final : public CliCommand {
  public:
    CertInspectCommand() : CliCommand("inspect", "Inspect a certificate and its Keldrow identity marker") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    std::optional<std::filesystem::path> certificate_;
    bool requireKeldrow_ = false;
};

}  // namespace keldrow::cli::command::cert
