#pragma once

#include <optional>
#include <string>

#include "cli/failure/CliFailureReason.h"

namespace keldrow::cli::failure {

// A failure meant for the user's eyes: the failure sink prints `userMessage`,
// logs `reason`, and prints `nextAction` on a "Next: " line when there is one.
class CliUserFacingFailure {
  public:
    virtual ~CliUserFacingFailure() = default;

    // True for an expected refusal, logged at WARN as rejected; false for one
    // logged at ERROR as failed.
    virtual bool expected() const { return true; }
    virtual std::optional<std::string> nextAction() const { return std::nullopt; }
    virtual CliFailureReason reason() const = 0;
    virtual std::string userMessage() const = 0;
};

}  // namespace keldrow::cli::failure
