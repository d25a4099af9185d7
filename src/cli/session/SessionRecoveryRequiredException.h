#pragma once

#include <exception>
#include <optional>
#include <string>

#include "cli/failure/CliUserFacingFailure.h"
#include "util/Errors.h"

namespace keldrow::cli::session {

// The user has to sign in again: no usable session can be had for the base URL
// and scope. Expected, so logged as a rejected operation; no "Next:" line, since
// the message names the sign-in commands itself. It may carry the server's
// refusal of a refresh as its cause.
class SessionRecoveryRequiredException : public util::StateError,
                                         public std::nested_exception,
                                         public failure::CliUserFacingFailure {
  public:
    explicit SessionRecoveryRequiredException(const std::string& message, std::exception_ptr cause = nullptr,
                                              bool sessionEnded = false)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)), sessionEnded_(sessionEnded) {}

    // The server no longer holds the session: it refused the refresh, or the
    // refresh token expired. Its stored copy is then safe to remove.
    bool sessionEnded() const { return sessionEnded_; }

    bool expected() const override { return true; }
    std::optional<std::string> nextAction() const override { return std::nullopt; }
    failure::CliFailureReason reason() const override { return failure::CliFailureReason::SESSION_RECOVERY; }
    std::string userMessage() const override { return what(); }

  private:
    bool sessionEnded_;
};

}  // namespace keldrow::cli::session
