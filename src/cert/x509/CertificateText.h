#pragma once

#include <openssl/x509.h>

#include <string>

#include "cert/x509/Certificate.h"

namespace keldrow::cert::x509 {

// The text forms of certificate fields that catalogs, listings and records show.
class CertificateText {
  public:
    // A distinguished name in RFC 2253 form: the RDNs from last to first joined
    // by ",", the values of a multi-valued RDN joined by "+", each as keyword "="
    // value. Only CN, C, L, ST, O, OU, STREET, DC and UID have keywords; any other
    // attribute, and a value that is not a directory string, is written as its
    // dotted OID, "=", "#" and the lower-case hex of the value's DER encoding.
    // String values stay in UTF-8 (nothing beyond US-ASCII is escaped); the
    // characters , = + < > # ; " \ get a backslash, as do spaces and CRs at
    // either end, and NUL is written \00. A null name gives "".
    static std::string rfc2253(const X509_NAME* name);

    static std::string subjectDn(const Certificate& certificate);
    static std::string issuerDn(const Certificate& certificate);

    // The serial number as lower-case hex of its shortest big-endian two's
    // complement encoding, without separators: 1 is "01", and a number whose top
    // bit is set starts with "00".
    static std::string serialHex(const Certificate& certificate);
};

}  // namespace keldrow::cert::x509
