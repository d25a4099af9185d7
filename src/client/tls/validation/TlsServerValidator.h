#pragma once

#include <chrono>

#include "client/tls/TlsTransportException.h"
#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/trust/TlsTrustContext.h"

namespace keldrow::client::tls::validation {

// Proves that a server passes the trust decision of a context by one TLS
// handshake and nothing more: no HTTP request, no application data. Used before
// a trust profile is saved.
class TlsServerValidator {
  public:
    // The time-out bounds the connect and each wait for the server on its own.
    // Zero or negative fails with TlsTransportException.
    explicit TlsServerValidator(std::chrono::nanoseconds handshakeTimeout);

    // Returns when the handshake completed under the context's trust decision
    // (with the host-name check where its mode makes one). Fails with
    // TlsTransportException; a refusal of the server is in its cause chain.
    void validate(const origin::TlsOrigin& origin, const trust::TlsTrustContext& context) const;

    std::chrono::nanoseconds handshakeTimeout() const { return handshakeTimeout_; }

  private:
    static std::chrono::milliseconds toTimeoutMillis(std::chrono::nanoseconds timeout);

    std::chrono::nanoseconds handshakeTimeout_;
};

}  // namespace keldrow::client::tls::validation
