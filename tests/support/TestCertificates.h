/*
 * Turns a generated key into a signed X.509 certificate in steps that a test can vary. A key from
 * generateKey goes into certificateBuilder, addRawExtension may then change the unsigned
 * certificate, and sign closes it and converts it to the program's own type. Extensions have to be
 * added before sign, because the signature covers them. Subject and issuer are the same name, so
 * signing with the key given to the builder makes a self-signed certificate, which is what
 * makeCertificate does.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "cert/x509/AsymmetricKey.h"
#include "cert/x509/Certificate.h"
#include "util/OpenSsl.h"

// Certificates made in the tests themselves, with the OpenSSL API.
namespace keldrow::testing {

// The second argument depends on the first: a curve name for EC, a decimal bit count for RSA and
// RSA-PSS ("2048" becomes 2048), and unused for other algorithms, whose name goes straight to
// OpenSSL.
inline cert::x509::AsymmetricKey generateKey(const char* algorithm, const char* curveOrBits) {
    EVP_PKEY* key = nullptr;
    if (std::string_view(algorithm) == "EC") {
        key = EVP_EC_gen(curveOrBits);
    } else if (std::string_view(algorithm) == "RSA") {
        key = EVP_RSA_gen(static_cast<unsigned>(std::stoul(curveOrBits)));
    } else if (std::string_view(algorithm) == "RSA-PSS") {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA_PSS, nullptr);
        // The steps must run in this order, as the bit count can be set only on a context
        // initialised for key generation. A failure at any of them leaves key null, which the
        // check after the branches turns into an exception.
        if (context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(context, std::stoi(curveOrBits)) == 1) {
            EVP_PKEY_keygen(context, &key);
        }
        EVP_PKEY_CTX_free(context);
    } else {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
    }
    if (key == nullptr) {
        throw util::OpenSslError(std::string("test key generation failed for ") + algorithm);
    }
    return cert::x509::AsymmetricKey::adopt(key);
}

inline cert::x509::AsymmetricKey p256Key() {
    return generateKey("EC", "P-256");
}

// A version 3 certificate being built: subject and issuer CN, a year of
// validity, the key's public half. The caller adds extensions and signs.
inline util::X509Ptr certificateBuilder(const cert::x509::AsymmetricKey& key, std::string_view commonName) {
    util::X509Ptr builder(X509_new());
    X509_NAME* name = X509_NAME_new();
    const std::string cn(commonName);
    if (!builder || name == nullptr || X509_set_version(builder.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(builder.get()), 4242) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(builder.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(builder.get()), 365L * 24 * 3600) == nullptr ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1 ||
        X509_set_subject_name(builder.get(), name) != 1 || X509_set_issuer_name(builder.get(), name) != 1 ||
        X509_set_pubkey(builder.get(), key.get()) != 1) {
        X509_NAME_free(name);
        throw util::OpenSslError("test certificate set-up failed");
    }
    // The certificate took copies of the name for subject and issuer, so this one is still owned
    // here and is freed on success as on failure.
    X509_NAME_free(name);
    return builder;
}

// Adds an extension with the value bytes exactly as given.
inline void addRawExtension(X509* builder, std::string_view oid, std::string_view value, bool critical) {
    const util::Asn1ObjectPtr object(OBJ_txt2obj(std::string(oid).c_str(), 1));
    const util::Asn1OctetStringPtr data(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(value.data()),
                          static_cast<int>(value.size()));
    // The bytes become the content of the OCTET STRING without being parsed, so a test can store a
    // malformed value.
    const util::X509ExtensionPtr extension(
        X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, data.get()));
    if (!extension || X509_add_ext(builder, extension.get(), -1) != 1) {
        throw util::OpenSslError("test extension failed");
    }
}

inline cert::x509::Certificate sign(X509* builder, const cert::x509::AsymmetricKey& key,
                                    std::string_view digest = "SHA256") {
    // X509_sign returns the signature's length, not 1, on success; zero or less means failure.
    if (X509_sign(builder, key.get(), EVP_get_digestbyname(std::string(digest).c_str())) <= 0) {
        throw util::OpenSslError("test signing failed");
    }
    return cert::x509::Certificate::fromX509(builder);
}

inline cert::x509::Certificate makeCertificate(std::string_view commonName = "Keldrow Test") {
    // The key ends with this function, so a test that needs it later has to call the separate
    // steps itself.
    const cert::x509::AsymmetricKey key = p256Key();
    const util::X509Ptr builder = certificateBuilder(key, commonName);
    return sign(builder.get(), key);
}

}  // namespace keldrow::testing
