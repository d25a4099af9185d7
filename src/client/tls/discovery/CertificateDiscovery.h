#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "cert/x509/Certificate.h"
#include "client/tls/discovery/TlsDiscoveryException.h"
#include "client/tls/discovery/TlsDiscoveryResult.h"
#include "client/tls/origin/TlsOrigin.h"

namespace keldrow::client::tls::discovery {

// Fetches the certificate an HTTPS server presents without trusting it: a TLS
// handshake whose only trust decision records the presented chain and refuses
// it, so the handshake never completes and no application data is sent.
// Nothing about the certificate is checked (chain, validity, host name); judging
// it is the user's task. Stateless between calls.
class CertificateDiscovery {
  public:
    // The trust decision of one discovery handshake: it keeps a copy of the
    // server's chain and then refuses it. Refusals are TlsCertificateRejection.
    class CapturingRejectingTrustManager {
      public:
        // Captures a non-empty chain, then always refuses.
        [[noreturn]] void checkServerTrusted(const std::vector<cert::x509::Certificate>& chain);
        // Discovery never accepts client certificates.
        [[noreturn]] void checkClientTrusted(const std::vector<cert::x509::Certificate>& chain) const;
        std::vector<cert::x509::Certificate> getAcceptedIssuers() const { return {}; }

        // The chain the server presented; absent until it arrived.
        const std::optional<std::vector<cert::x509::Certificate>>& captured() const { return captured_; }

      private:
        [[noreturn]] void captureAndAbort(const std::vector<cert::x509::Certificate>& chain);

        std::optional<std::vector<cert::x509::Certificate>> captured_;
    };

    // The time-out bounds the connect and each wait for the server on its own.
    // Zero or negative fails with TlsDiscoveryException.
    explicit CertificateDiscovery(std::chrono::nanoseconds handshakeTimeout);

    // Fails with TlsDiscoveryException: not https, no certificate received
    // (refused, unresolvable, timed out, handshake ended early), or the TLS
    // library could not be set up.
    TlsDiscoveryResult discover(const origin::TlsOrigin& origin) const;

    // Whole milliseconds, between 1 and 2^31 - 1; otherwise TlsDiscoveryException.
    static std::chrono::milliseconds toTimeoutMillis(std::chrono::nanoseconds timeout);

    std::chrono::nanoseconds handshakeTimeout() const { return handshakeTimeout_; }

  private:
    std::chrono::nanoseconds handshakeTimeout_;
};

}  // namespace keldrow::client::tls::discovery
