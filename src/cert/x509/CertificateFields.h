#pragma once

#include <openssl/x509.h>

#include <string>

#include "cert/x509/Certificate.h"
#include "util/Instant.h"

namespace keldrow::cert::x509 {

// The fields of a certificate in the forms listings and records show.
class CertificateFields {
  public:
    CertificateFields() = delete;

    // A distinguished name in RFC 2253 form. Characters beyond US-ASCII stay
    // UTF-8; a value that does not decode is shown as the hex dump of its
    // encoding, and C1 controls get the hex escape of their bytes, so that the
    // text never carries raw control characters to a terminal.
    static std::string rfc2253(const X509_NAME* name);

    // The subject's RFC 2253 name. Fails with NullArgumentError "certificate"
    // for an empty certificate.
    static std::string subject(const Certificate& certificate);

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
