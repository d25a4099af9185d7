#pragma once

#include <exception>
#include <string>

#include "util/Errors.h"

namespace keldrow::client::tls::discovery {

// Certificate discovery or trust-on-first-use enrolment refused or could not
// run. Not meant for the user as it stands: the tls commands report it
// themselves.
class TlsDiscoveryException : public util::StateError, public std::nested_exception {
  public:
    explicit TlsDiscoveryException(const std::string& message, std::exception_ptr cause = nullptr)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)) {}
};

}  // namespace keldrow::client::tls::discovery
