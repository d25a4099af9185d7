#pragma once

#include <string>

#include "cert/x509/Certificate.h"

namespace keldrow::client::tls::certificate {

// The TLS pin of a certificate.
class CertificateFingerprint {
  public:
    // The SHA-256 of the DER bytes as 64 upper-case hexadecimal digits, the form
    // in which TOFU pins are stored. An empty certificate raises
    // NullArgumentError "certificate"; a digest failure ArgumentError "Unable to
    // fingerprint the public X.509 certificate." with the failure as its cause.
    static std::string sha256(const cert::x509::Certificate& certificate);
};

}  // namespace keldrow::client::tls::certificate
