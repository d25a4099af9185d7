/*
 * Attaches a fixed, pre-encoded extension to a certificate under the OID an identity supplies, in
 * one straight run: text to object, search for a duplicate, value, extension. Only the last
 * OpenSSL call changes the builder, so a throw from an earlier step leaves it untouched.
 */
#include "cert/x509/KeldrowCertificateExtension.h"

#include "util/Errors.h"
#include "util/OpenSsl.h"

namespace keldrow::cert::x509 {

void KeldrowCertificateExtension::addTo(X509* builder,
                                        const api::identity::KeldrowCertificateIdentity& identity) {
    if (builder == nullptr) {
        throw util::NullArgumentError("builder");
    }
    util::clearOpenSslErrors();
    // The 1 accepts dotted numbers only; a registered name such as "CN" gives null and ends in the
    // throw below.
    const util::Asn1ObjectPtr oid(OBJ_txt2obj(identity.oid().c_str(), 1));
    if (!oid) {
        throw util::OpenSslError("The identity OID is not a valid object identifier");
    }
    // RFC 5280 allows one extension per OID in a certificate.
    if (X509_get_ext_by_OBJ(builder, oid.get(), -1) >= 0) {
        throw util::StateError("The certificate already carries the Keldrow identity extension.");
    }
    const util::Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    if (!value ||
        ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(encodedValue.data()),
                              static_cast<int>(encodedValue.size())) != 1) {
        throw util::OpenSslError("Unable to encode the Keldrow identity extension");
    }
    // The 0 makes it non-critical. X509_add_ext stores a copy, so the local extension is still
    // freed here; its -1 appends at the end.
    const util::X509ExtensionPtr extension(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
    if (!extension || X509_add_ext(builder, extension.get(), -1) != 1) {
        throw util::OpenSslError("Unable to add the Keldrow identity extension");
    }
}

}  // namespace keldrow::cert::x509
