#pragma once

#include <array>

#include "cert/api/contract/CertificateKeyAlgorithm.h"
#include "cert/api/contract/StandardKeyStrategy.h"
#include "cert/x509/AsymmetricKey.h"

namespace keldrow::cert::api::contract {

// The fixed table of one strategy per algorithm. It is built once and never
// changes; nothing else can be registered.
class CertificateKeyAlgorithmStrategies {
  public:
    static const CertificateKeyAlgorithmStrategy& forAlgorithm(CertificateKeyAlgorithm algorithm);

    // The one strategy that matches the public key. An empty key raises
    // NullArgumentError "public key is required"; a key none matches raises
    // ArgumentError "Unsupported certificate public key algorithm: " and
    // OpenSSL's name of the key type ("RSA", "EC", "ED25519").
    static const CertificateKeyAlgorithmStrategy& forPublicKey(const x509::AsymmetricKey& publicKey);

    // The table in the order of the algorithms.
    static const std::array<StandardKeyStrategy, 4>& all();
};

}  // namespace keldrow::cert::api::contract
