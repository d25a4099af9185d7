#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command/CliCommandContextSupport.h"
#include "cli/command/ca/CaStorageOptions.h"

namespace keldrow::cli::command::ca::root {

// `keldrow ca root show`: what the local store knows of one root CA and, given
// `--passphrase`, whether the stored key still matches the certificate. Never
// prompts.
class CaShowCommand final : public command::CliCommandContextSupport {
  public:
    CaShowCommand()
        : CliCommandContextSupport("show", "Show local CA metadata and certificate/key details") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

    // The show command's own spelling of the storage options.
    struct OptionalOptions {
        std::optional<std::string> teamCode;
        std::optional<std::string> environment;
        std::optional<std::string> passphrase;
        std::string storageImplementation = "fs";
        std::optional<std::string> storageLocation;
        std::vector<std::string> storageParams;

        CaStorageOptions toStorageOptions() const;
    };

  private:
    std::string name_;
    OptionalOptions options_;
};

}  // namespace keldrow::cli::command::ca::root
