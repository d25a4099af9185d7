#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandContextSupport.h"
#include "cli/command/ca/CaStorageOptions.h"

namespace keldrow::cli::command::ca::root {

// `keldrow ca root create`: generates a self-signed root CA and keeps it in the
// local store with its private key encrypted under a passphrase (prompted twice
// when not given). Works offline on the stored active origin.
class CaCreateCommand final : public command::CliCommandContextSupport {
  public:
    CaCreateCommand() : CliCommandContextSupport("create", "Create a local offline root CA") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    std::string name_;
    std::string algorithm_ = "ecdsa-p256";
    std::optional<std::string> passphrase_;
    CaStorageOptions storage_;
};

}  // namespace keldrow::cli::command::ca::root
