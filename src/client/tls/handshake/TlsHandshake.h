#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "util/Errors.h"

namespace keldrow::client::tls::handshake {

// The connection or the handshake failed (refused, unresolvable, timed out, or
// refused by either side's trust decision).
class TlsHandshakeIoException : public util::StateError, public std::nested_exception {
  public:
    explicit TlsHandshakeIoException(const std::string& message, std::exception_ptr cause = nullptr)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)) {}
};

// A handshake time-out as the whole milliseconds that socket waits take (the
// fraction of a millisecond dropped); absent when that is not between 1 and
// 2^31 - 1.
std::optional<std::chrono::milliseconds> handshakeWaitMillis(std::chrono::nanoseconds timeout);

// One TLS client connection on a plain socket, for the handshake-only uses:
// certificate discovery and server validation. No application data is ever
// sent. The connect and every wait for the peer are bounded by the time-out on
// their own. The socket is closed when the object goes.
class TlsHandshake {
  public:
    TlsHandshake(SSL_CTX* context, std::chrono::milliseconds timeout);
    ~TlsHandshake();
    TlsHandshake(const TlsHandshake&) = delete;
    TlsHandshake& operator=(const TlsHandshake&) = delete;

    // Resolves and connects to host:port. Fails with TlsHandshakeIoException.
    void connect(const std::string& host, int port);

    // The connection's SSL, to prepare before the handshake (server name, host check).
    SSL* ssl() const { return ssl_; }

    // Runs the handshake to its end. Fails with TlsHandshakeIoException.
    void handshake();

    // Ends the connection: a close_notify after a completed handshake (without
    // waiting for the peer's), then the socket is closed. Never fails.
    void close() noexcept;

  private:
    void waitFor(short events);

    SSL_CTX* context_;
    std::chrono::milliseconds timeout_;
    int socket_ = -1;
    SSL* ssl_ = nullptr;
    bool established_ = false;
};

}  // namespace keldrow::client::tls::handshake
