#pragma once

#include <memory>
#include <string>

#include "client/tls/certificate/PublicCertificatePemLoader.h"
#include "client/tls/profile/TlsTrustProfile.h"
#include "client/tls/trust/TlsTrustContext.h"

namespace keldrow::client::tls::trust {

// The trust decision of a TOFU profile: only the server's own certificate is
// looked at. It must be within its validity period and its SHA-256 must equal
// the pin; no chain is built and no host name is compared.
class PinnedCertificateTrustManager {
public:
    explicit PinnedCertificateTrustManager(std::string pinnedCertificateSha256)
        : pin_(std::move(pinnedCertificateSha256)) {}

    // Fails with TlsCertificateRejection.
    void verifyPinnedServerCertificate(X509* leaf) const;

    const std::string& pin() const { return pin_; }

private:
    std::string pin_;
};

// Builds the TLS client configuration of a trust profile: the platform's anchors
// (SYSTEM), the certificates of a PEM trust store (TRUST_STORE), or one pinned
// certificate (TOFU). Stateless: every call builds a new context.
class TlsTrustContextFactory {
public:
    explicit TlsTrustContextFactory(std::shared_ptr<const certificate::PublicCertificatePemLoader> loader =
                                        std::make_shared<certificate::PublicCertificatePemLoader>())
        : loader_(std::move(loader)) {}

    // Fails with TlsTrustContextException.
    TlsTrustContext create(const profile::TlsTrustProfile& profile) const;

private:
    std::shared_ptr<const certificate::PublicCertificatePemLoader> loader_;
};

}  // namespace keldrow::client::tls::trust
