#pragma once

#include <cstddef>
#include <string>

#include "cert/x509/Certificate.h"
#include "client/tls/origin/TlsOrigin.h"

namespace keldrow::client::tls::discovery {

// The origin that certificate discovery contacted and the first certificate of
// the chain its server presented. Nothing about the certificate was checked.
class TlsDiscoveryResult {
  public:
    // An empty certificate fails with NullArgumentError "leafCertificate".
    TlsDiscoveryResult(origin::TlsOrigin origin, cert::x509::Certificate leafCertificate);

    const origin::TlsOrigin& origin() const { return origin_; }
    const cert::x509::Certificate& leafCertificate() const { return leafCertificate_; }

    // The leaf's subject in RFC 2253 form, cut to `subjectLimit` UTF-16 units
    // and "…" when longer. Control characters appear escaped, never raw: the
    // text comes from the server and is printed as it is.
    std::string subject() const;

    static constexpr std::size_t subjectLimit = 256;

    bool operator==(const TlsDiscoveryResult&) const = default;

  private:
    origin::TlsOrigin origin_;
    cert::x509::Certificate leafCertificate_;
};

}  // namespace keldrow::client::tls::discovery
