#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "util/Errors.h"

namespace keldrow::client {

// A failure of the server client: an answer it cannot use or a request it cannot
// prepare. It is not a user-facing failure.
class KeldrowClientException : public util::StateError, public std::nested_exception {
  public:
    explicit KeldrowClientException(const std::string& message) : KeldrowClientException(message, nullptr) {}
    KeldrowClientException(const std::string& message, std::exception_ptr cause)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)) {}
};

}  // namespace keldrow::client
