#pragma once

#include <stdexcept>
#include <string>

#include "cli/failure/CliFailureReason.h"
#include "cli/failure/CliUserFacingFailure.h"
#include "util/Secret.h"

namespace keldrow::cli::failure {

// A user-facing failure whose console message carries a value that only the
// user may see (a one-time confirmation token): the failure sink prints
// `userMessage`, while `what`, which the log keeps, holds the summary alone.
class CliWithheldMessageException : public std::runtime_error, public CliUserFacingFailure {
  public:
    CliWithheldMessageException(const std::string& summary, std::string userMessage, CliFailureReason reason)
        : std::runtime_error(summary), userMessage_(std::move(userMessage)), reason_(reason) {}
    CliWithheldMessageException(const CliWithheldMessageException&) = default;
    ~CliWithheldMessageException() override { util::wipe(userMessage_); }

    CliFailureReason reason() const override { return reason_; }
    std::string userMessage() const override { return userMessage_; }

  private:
    std::string userMessage_;
    CliFailureReason reason_;
};

}  // namespace keldrow::cli::failure
