#pragma once

#include <optional>
#include <string>

#include "util/Secret.h"

namespace keldrow::cli::command::ca {

// The passphrase of a CA private key for `ca root create` and `import`: the
// `--passphrase` text exactly as typed, or, when it is absent or blank, hidden
// console prompts. No length rule here; the local CA service has it.
class CaCommandPassphraseResolver {
  public:
    CaCommandPassphraseResolver() = delete;

    // Two prompts that must agree.
    static util::SecretString resolveCreatePassphrase(const std::optional<std::string>& option);
    // One prompt.
    static util::SecretString resolveImportPassphrase(const std::optional<std::string>& option);

    static constexpr std::string_view createPrompt = "Enter CA passphrase (min 8 chars): ";
    static constexpr std::string_view confirmPrompt = "Re-enter CA passphrase: ";
    static constexpr std::string_view importPrompt = "Enter passphrase for imported CA key: ";
};

}  // namespace keldrow::cli::command::ca
