#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandContextSupport.h"
#include "cli/command/ca/CaStorageOptions.h"

namespace keldrow::cli::command::ca::root {

// `keldrow ca root import`: takes an existing root CA certificate and its private
// key from PEM files into the local store, the key re-encrypted under the
// passphrase (prompted once when not given) that also opens an encrypted source.
class CaImportCommand final : public command::CliCommandContextSupport {
  public:
    CaImportCommand()
        : CliCommandContextSupport("import", "Import existing root CA material into local store") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    std::string name_;
    std::string rootCertificate_;
    std::string rootKey_;
    std::optional<std::string> passphrase_;
    CaStorageOptions storage_;
};

}  // namespace keldrow::cli::command::ca::root
