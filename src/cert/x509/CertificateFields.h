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

    // A distinguished name in the string form of RFC 2253: the RDNs last to
    // first, joined by ","; the values of a multi-valued RDN joined by "+"; the
    // attribute types CN, L, ST, O, OU, C, STREET, DC and UID by keyword, every
    // other one as its dotted OID with the value as "#" and the hex of its DER
    // encoding; in string values the characters , + " \ < > ; a leading "#" or
    // space and a trailing space escaped with "\". Characters beyond US-ASCII
    // stay UTF-8; control characters (C0, DEL, C1) become "\" and the hex of
    // their UTF-8 bytes, so that the text never carries raw control characters
    // to a terminal. A value that is not a string of a known kind, or does not
    // decode, is shown as "#" and hex too. Null gives "".
    static std::string rfc2253(const X509_NAME* name);

    // The subject's RFC 2253 name. Fails with NullArgumentError "certificate"
    // for an empty certificate.
    static std::string subject(const Certificate& certificate);
    static std::string issuer(const Certificate& certificate);

    // The validity bounds as instants. Fail with NullArgumentError "certificate"
    // for an empty certificate and with ArgumentError for a time that does not
    // decode.
    static util::Instant notBefore(const Certificate& certificate);
    static util::Instant notAfter(const Certificate& certificate);

    // An ASN.1 time as an instant. Fails with ArgumentError for null or a time
    // that does not decode.
    static util::Instant instant(const ASN1_TIME* time);

    // Whether the basic constraints extension is present and declares a CA
    // (whatever its path-length limit).
    static bool isCa(const Certificate& certificate);
};

}  // namespace keldrow::cert::x509
