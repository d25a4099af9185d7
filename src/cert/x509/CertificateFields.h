#pragma once

#include "cert/x509/Certificate.h"
#include "util/Instant.h"

namespace keldrow::cert::x509 {

// The validity and CA flag of a certificate, as the trust stores read them.
// (Names in RFC 2253 form: CertificateText.)
class CertificateFields {
  public:
    CertificateFields() = delete;

    // The validity bounds as instants. Fail with NullArgumentError "certificate"
    // for an empty certificate and with ArgumentError for a time that does not
    // decode.
    static util::Instant notBefore(const Certificate& certificate);
    static util::Instant notAfter(const Certificate& certificate);

    // Whether the basic constraints extension is present and declares a CA
    // (whatever its path-length limit).
    static bool isCa(const Certificate& certificate);
};

}  // namespace keldrow::cert::x509
