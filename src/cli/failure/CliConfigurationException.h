#pragma once

#include <exception>
#include <string>

#include "cli/failure/CliUserFacingFailure.h"
#include "util/Errors.h"

namespace keldrow::cli::failure {

// An unusable setting or connection file. The failure sink shows the message
// itself and logs it as an expected rejection, with no "Next:" line.
class CliConfigurationException : public util::ArgumentError,
                                  public std::nested_exception,
                                  public CliUserFacingFailure {
  public:
    explicit CliConfigurationException(const std::string& message)
        : CliConfigurationException(message, nullptr) {}
    CliConfigurationException(const std::string& message, std::exception_ptr cause)
        : util::ArgumentError(message), std::nested_exception(util::nestedCause(cause)) {}

    CliFailureReason reason() const override { return CliFailureReason::CONFIGURATION; }
    std::string userMessage() const override { return what(); }
};

}  // namespace keldrow::cli::failure
