#pragma once

#include <exception>
#include <string>

#include "util/Errors.h"

namespace keldrow::client::tls::certificate {

// The PEM trust store of a TRUST_STORE profile cannot be used.
class TlsCertificateException : public util::ArgumentError, public std::nested_exception {
  public:
    explicit TlsCertificateException(const std::string& message, std::exception_ptr cause = nullptr)
        : util::ArgumentError(message), std::nested_exception(util::nestedCause(cause)) {}
};

}  // namespace keldrow::client::tls::certificate
