/*
 * Carries a message, a reason, an optional next step and an optional cause for a failure the user
 * is to read. The shorter constructors all end in the four-argument one, which alone sets the
 * fields, so a new field needs handling only there.
 */
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "cli/failure/CliUserFacingFailure.h"
#include "util/Errors.h"

namespace keldrow::cli::failure {

// The user-facing failure that every subsystem raises: refused input, unusable
// files, unacceptable certificate material, state conflicts. Its arguments are
// stored unchanged.
class CliUserMessageException : public util::StateError,
                                public std::nested_exception,
                                public CliUserFacingFailure {
  public:
    CliUserMessageException(const std::string& message, CliFailureReason reason)
        : CliUserMessageException(message, reason, std::nullopt, nullptr) {}
    CliUserMessageException(const std::string& message, CliFailureReason reason, std::exception_ptr cause)
        : CliUserMessageException(message, reason, std::nullopt, cause) {}
    CliUserMessageException(const std::string& message, CliFailureReason reason,
                            std::optional<std::string> nextAction)
        : CliUserMessageException(message, reason, std::move(nextAction), nullptr) {}
    // The message goes into the base class and userMessage reads it back through what(), so
    // console and log get the same text. A value that must stay out of the log belongs in
    // CliWithheldMessageException instead.
    CliUserMessageException(const std::string& message, CliFailureReason reason,
                            std::optional<std::string> nextAction, std::exception_ptr cause)
        : util::StateError(message),
          std::nested_exception(util::nestedCause(cause)),
          reason_(reason),
          nextAction_(std::move(nextAction)) {}

    bool expected() const override { return expected_; }
    std::optional<std::string> nextAction() const override { return nextAction_; }
    CliFailureReason reason() const override { return reason_; }
    std::string userMessage() const override { return what(); }

  private:
    CliFailureReason reason_;
    std::optional<std::string> nextAction_;
    // No constructor changes this, so these failures count as refusals rather than errors.
    bool expected_ = true;
};

}  // namespace keldrow::cli::failure
