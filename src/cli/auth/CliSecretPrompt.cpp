/*
 * Asks on the console for the new password and the user name. Both methods are virtual, so a
 * derived class can answer in place of the console.
 */
#include "cli/auth/CliSecretPrompt.h"

#include "cli/console/CliUx.h"
#include "cli/console/InteractiveInput.h"
#include "cli/failure/CliUserMessageException.h"
#include "util/Text.h"

namespace keldrow::cli::auth {

util::SecretString CliSecretPrompt::readNewPassword() {
    return console::InteractiveInput::readSecretWithConfirmation("new password> ", "confirm new password> ");
}

std::string CliSecretPrompt::readUsername() {
    console::CliUx::info("Enter your username for the fresh login");
    std::string username = console::InteractiveInput::readLine("username> ");
    // An answer of nothing but white space is refused; any other is returned without trimming
    // here.
    if (util::isBlank(username)) {
        throw failure::CliUserMessageException("Username is required for the fresh login",
                                               failure::CliFailureReason::USER_INPUT);
    }
    return username;
}

}  // namespace keldrow::cli::auth
