/*
 * Chooses where a CA key passphrase comes from: a non-blank option wins and no prompt appears,
 * otherwise the console asks.
 */
#include "cli/command/ca/CaCommandPassphraseResolver.h"

#include "cli/console/InteractiveInput.h"
#include "util/Text.h"

namespace keldrow::cli::command::ca {

namespace {

// A blank option counts as absent, so a value of two spaces leads to the prompt and does not
// become the passphrase.
bool given(const std::optional<std::string>& option) {
    return option && !util::isBlank(*option);
}

}  // namespace

util::SecretString CaCommandPassphraseResolver::resolveCreatePassphrase(
    const std::optional<std::string>& option) {
    if (given(option)) {
        return util::SecretString(*option);
    }
    return console::InteractiveInput::readSecretWithConfirmation(createPrompt, confirmPrompt);
}

util::SecretString CaCommandPassphraseResolver::resolveImportPassphrase(
    const std::optional<std::string>& option) {
    if (given(option)) {
        return util::SecretString(*option);
    }
    return console::InteractiveInput::readSecret(importPrompt);
}

}  // namespace keldrow::cli::command::ca
