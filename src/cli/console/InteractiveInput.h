#pragma once

#include <string>
#include <string_view>

#include "util/Secret.h"

namespace keldrow::cli::console {

// The one place where the program reads what a person types. Every failure is a
// failure::CliUserMessageException with reason USER_INPUT and no next action.
class InteractiveInput {
  public:
    InteractiveInput() = delete;

    // Writes `prompt` to standard output (no line end) and returns the next line of
    // standard input, trimmed; a blank line gives the empty text.
    static std::string readLine(std::string_view prompt);

    // Reads a secret from the console with echo off, untrimmed. Refuses when there
    // is no interactive console, without reading anything.
    static util::SecretString readSecret(std::string_view prompt);

    // Reads the secret twice and returns it when both answers are the same.
    static util::SecretString readSecretWithConfirmation(std::string_view prompt,
                                                         std::string_view confirmationPrompt);
};

}  // namespace keldrow::cli::console
