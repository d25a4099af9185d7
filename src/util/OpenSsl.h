#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/Errors.h"

namespace keldrow::util {

// A failure reported by OpenSSL. The message is the caller's sentence followed by
// the entries of OpenSSL's error queue of this thread, which it empties.
class OpenSslError : public StateError {
  public:
    explicit OpenSslError(std::string_view what);
};

// The caller's sentence followed by the entries of this thread's OpenSSL error
// queue, which it empties.
std::string describeOpenSslErrors(std::string_view what);

// Empties this thread's OpenSSL error queue, so that a failure handled by the
// caller does not show up in a later, unrelated OpenSslError.
void clearOpenSslErrors();

template <auto Free>
struct OpenSslDeleter {
    template <class T>
    void operator()(T* pointer) const {
        Free(pointer);
    }
};

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSslDeleter<ASN1_OBJECT_free>>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSslDeleter<ASN1_OCTET_STRING_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, OpenSslDeleter<ASN1_STRING_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, OpenSslDeleter<PKCS7_free>>;

// Memory that OpenSSL allocated (OPENSSL_malloc).
struct OpenSslFree {
    void operator()(void* pointer) const;
};
template <class T>
using OpenSslBuffer = std::unique_ptr<T, OpenSslFree>;

}  // namespace keldrow::util
