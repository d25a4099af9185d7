#pragma once

#include <openssl/x509.h>

#include <string_view>

#include "cert/api/identity/KeldrowCertificateIdentity.h"

namespace keldrow::cert::x509 {

// The product identity extension: under the identity's OID, not critical, its
// value the DER UTF8String "Keldrow".
class KeldrowCertificateExtension {
  public:
    static constexpr std::string_view productWord = "Keldrow";
    // The DER encoding of the value: UTF8String tag, length 7, the word.
    static constexpr std::string_view encodedValue = "\x0c\x07Keldrow";

    // Adds the extension to a certificate being built, before it is signed. A
    // null builder raises NullArgumentError "builder"; a certificate that already
    // carries an extension under the OID, or an OpenSSL failure, raises
    // StateError and leaves the builder as it was.
    static void addTo(X509* builder, const api::identity::KeldrowCertificateIdentity& identity);
};

}  // namespace keldrow::cert::x509
