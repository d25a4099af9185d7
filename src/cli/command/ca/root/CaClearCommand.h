#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command/CliCommandContextSupport.h"
#include "cli/command/ca/CaStorageOptions.h"

namespace keldrow::cli::command::ca::root {

// `keldrow ca root remove`: deletes one local root CA, its certificate, its
// encrypted key and its catalog entry. It takes two runs: the first is refused
// with a one-time token, written under the storage location; a run with
// `--confirm` and that token within two minutes consumes it and removes the CA.
class CaClearCommand final : public command::CliCommandContextSupport {
  public:
    CaClearCommand()
        : CliCommandContextSupport("remove", "Remove local root CA certificate and private key material") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

    // The confirmation without control characters (U+0000..U+001F, U+007F),
    // trimmed; "" for none.
    static std::string sanitizeConfirmation(const std::optional<std::string>& confirmation);

  private:
    std::string name_;
    std::optional<std::string> confirm_;
    CaStorageOptions storage_;
};

}  // namespace keldrow::cli::command::ca::root
