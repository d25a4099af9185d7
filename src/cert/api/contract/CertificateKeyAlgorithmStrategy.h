#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/CertificateKeyAlgorithm.h"
#include "cert/x509/AsymmetricKey.h"
#include "util/OpenSsl.h"

namespace keldrow::cert::api::contract {

// The key handling of one algorithm: how its key pairs are made, which signature
// algorithm signs with them, and whether a given key belongs to it.
//
// The random source of key generation is an OpenSSL library context: keys draw
// from the DRBG of the context given, and null means OpenSSL's default context,
// which is seeded by the operating system.
class CertificateKeyAlgorithmStrategy {
  public:
    virtual ~CertificateKeyAlgorithmStrategy() = default;

    virtual CertificateKeyAlgorithm algorithm() const = 0;

    // "SHA256withECDSA", "SHA384withECDSA" or "SHA256withRSA".
    virtual const std::string& signatureAlgorithm() const = 0;

    // The OpenSSL digest name of the signature algorithm ("SHA256", "SHA384"),
    // for X509_sign and EVP_DigestSign.
    virtual std::string_view signatureDigest() const = 0;

    // A new key pair. OpenSSL's failures pass unchanged as OpenSslError.
    virtual x509::AsymmetricKey generateKeyPair(OSSL_LIB_CTX* random = nullptr) const = 0;

    // Whether the key is of the algorithm's family and size: an EC key whose
    // group order has the expected bit length, whatever the curve, or an RSA key
    // whose modulus has exactly the expected length. Never fails; an empty key
    // gives false. The private form also wants the private half.
    virtual bool matchesPublicKey(const x509::AsymmetricKey& key) const = 0;
    virtual bool matchesPrivateKey(const x509::AsymmetricKey& key) const = 0;

    // An initialised key-pair generator for an algorithm name of the catalogue
    // ("EC", "RSA"): with the named curve when one is given ("secp256r1",
    // "secp384r1"), else with the key size when it is 1 or more, else at
    // OpenSSL's defaults. OpenSSL's failures pass unchanged as OpenSslError.
    static util::EvpPkeyCtxPtr keyPairGenerator(std::string_view algorithmName,
                                                std::optional<std::string_view> curve, int keySize,
                                                OSSL_LIB_CTX* random = nullptr);
};

}  // namespace keldrow::cert::api::contract
