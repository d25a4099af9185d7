#pragma once

#include <openssl/ssl.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "client/tls/profile/TlsTrustProfile.h"
#include "util/Errors.h"

namespace keldrow::client::tls::trust {

// The trust context of a profile could not be built.
class TlsTrustContextException : public util::StateError, public std::nested_exception {
  public:
    explicit TlsTrustContextException(const std::string& message, std::exception_ptr cause = nullptr)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)) {}
};

// The certificate failure with which our own trust decision refused a peer.
class TlsCertificateRejection : public util::StateError, public std::nested_exception {
  public:
    explicit TlsCertificateRejection(const std::string& message, std::exception_ptr cause = nullptr)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)) {}
};

// Filled in during one handshake when our own trust decision refuses the peer,
// so that the failure can say why.
struct TlsVerifyOutcome {
    std::exception_ptr rejection;
};

// The TLS client configuration of one trust profile: the context with its single
// trust decision, and whether connections check the host name (SYSTEM and
// TRUST_STORE do; a pinned certificate stands for itself and does not).
// Immutable and shareable.
class TlsTrustContext {
  public:
    TlsTrustContext(std::shared_ptr<SSL_CTX> sslContext, bool hostNameCheck)
        : sslContext_(std::move(sslContext)), hostNameCheck_(hostNameCheck) {}

    SSL_CTX* sslContext() const { return sslContext_.get(); }
    bool hostNameCheck() const { return hostNameCheck_; }

    // Prepares one client connection to `host` (a DNS name or an IP literal
    // without brackets): the server name indication for a DNS name, the host-name
    // check where the mode makes one, and the slot the trust decision reports to.
    // `outcome` must outlive the handshake.
    void prepare(SSL* ssl, const std::string& host, TlsVerifyOutcome* outcome) const;

    // The index of the TlsVerifyOutcome slot among an SSL's extra data.
    static int outcomeIndex();

  private:
    std::shared_ptr<SSL_CTX> sslContext_;
    bool hostNameCheck_;
};

}  // namespace keldrow::client::tls::trust
