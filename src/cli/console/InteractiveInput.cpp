/*
 * Prompts for plain lines and hidden secrets through the process-wide console and input, and turns
 * closed or failed input into user-facing failures. The confirmed secret is built from two calls
 * of the single read, so a cancellation at either prompt ends the whole operation with the same
 * failure.
 */
#include "cli/console/InteractiveInput.h"

#include <system_error>

#include "cli/console/CliConsole.h"
#include "cli/console/CliInput.h"
#include "cli/failure/CliUserMessageException.h"
#include "util/Text.h"

namespace keldrow::cli::console {

namespace {

constexpr std::string_view cancelled = "Interactive input was cancelled or closed";

failure::CliUserMessageException inputFailure(std::string_view message, std::exception_ptr cause = nullptr) {
    return failure::CliUserMessageException(std::string(message), failure::CliFailureReason::USER_INPUT,
                                            cause);
}

}  // namespace

std::string InteractiveInput::readLine(std::string_view prompt) {
    processConsole().write(CliStream::OUT, prompt);
    std::optional<std::string> line;
    try {
        line = processInput().readLine();
    } catch (const std::system_error&) {
        // The system error travels along as the cause, while the user sees only the fixed message.
        throw inputFailure("Unable to read interactive input", std::current_exception());
    }
    // No line means the input has ended; an empty line is a valid answer and passes.
    if (!line) {
        throw inputFailure(cancelled);
    }
    return util::trim(*line);
}

util::SecretString InteractiveInput::readSecret(std::string_view prompt) {
    CliInput& input = processInput();
    if (!input.hasConsole()) {
        throw inputFailure(
            "Secure password input is unavailable. Run this command from an interactive secure console.");
    }
    auto secret = input.readHidden(prompt);
    if (!secret) {
        throw inputFailure(cancelled);
    }
    // Reached only after a successful read, since a cancelled one has already thrown.
    input.finishHidden();
    return std::move(*secret);
}

util::SecretString InteractiveInput::readSecretWithConfirmation(std::string_view prompt,
                                                                std::string_view confirmationPrompt) {
    util::SecretString first = readSecret(prompt);
    // Both answers wipe themselves when they go out of scope.
    const util::SecretString second = readSecret(confirmationPrompt);
    // A mismatch throws without asking again; repeating the prompts is up to the caller.
    if (!(first == second)) {
        throw inputFailure("Secret confirmation does not match");
    }
    return first;
}

}  // namespace keldrow::cli::console
