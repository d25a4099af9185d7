#include "cli/auth/CliSecretPrompt.h"

#include "cli/CliUserMessageException.h"
#include "cli/CliUx.h"
#include "cli/InteractiveInput.h"
#include "util/Text.h"

namespace keldrow::cli::auth {

util::SecretString CliSecretPrompt::readNewPassword() {
    return InteractiveInput::readSecretWithConfirmation("new password> ", "confirm new password> ");
}

std::string CliSecretPrompt::readUsername() {
    CliUx::info("Enter your username for the fresh login");
    std::string username = InteractiveInput::readLine("username> ");
    if (util::isBlank(username)) {
        throw CliUserMessageException("Username is required for the fresh login",
                                      CliFailureReason::USER_INPUT);
    }
    return username;
}

}  // namespace keldrow::cli::auth
