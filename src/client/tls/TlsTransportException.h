#pragma once

#include "util/Errors.h"

namespace keldrow::client::tls {

// A TLS problem of the server connection: the trust context could not be built,
// or the peer was refused. No request was sent. It is a state error, never an
// I/O failure, so it is not retried.
class TlsTransportException : public util::StateError, public std::nested_exception {
  public:
    TlsTransportException(const std::string& message, std::exception_ptr cause)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)) {}
};

}  // namespace keldrow::client::tls
