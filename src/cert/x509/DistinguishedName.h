#pragma once

#include <openssl/x509.h>

#include <string>

namespace keldrow::cert::x509 {

// Distinguished names as text.
class DistinguishedName {
  public:
    DistinguishedName() = delete;

    // The name in the string form of RFC 2253: the RDNs last to first, joined by
    // ","; the values of a multi-valued RDN joined by "+"; the attribute types CN,
    // L, ST, O, OU, C, STREET, DC and UID by keyword, every other one as its
    // dotted OID with the value as "#" and the hex of its DER encoding; in string
    // values the characters , + " \ < > ; a leading "#" or space and a trailing
    // space escaped with "\", and control characters as "\" and the hex of their
    // UTF-8 bytes, so that the text is safe on a console. A value that is not a
    // string of a known kind is shown as "#" and hex too. Null gives "".
    static std::string rfc2253(const X509_NAME* name);
};

}  // namespace keldrow::cert::x509
