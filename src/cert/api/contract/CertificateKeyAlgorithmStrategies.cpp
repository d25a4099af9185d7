/*
 * Holds the one table of key strategies and searches it in order, by algorithm or by asking each
 * strategy whether a public key fits. Both lookups return references into the static table, which
 * stay valid for the rest of the program.
 */
#include "cert/api/contract/CertificateKeyAlgorithmStrategies.h"

#include "util/Errors.h"

namespace keldrow::cert::api::contract {

const std::array<StandardKeyStrategy, 4>& CertificateKeyAlgorithmStrategies::all() {
    static const std::array<StandardKeyStrategy, 4> table = {
        StandardKeyStrategy(CertificateKeyAlgorithm::ECDSA_P256, "EC", "SHA256withECDSA", "secp256r1", 0,
                            256),
        StandardKeyStrategy(CertificateKeyAlgorithm::ECDSA_P384, "EC", "SHA384withECDSA", "secp384r1", 0,
                            384),
        StandardKeyStrategy(CertificateKeyAlgorithm::RSA_3072, "RSA", "SHA256withRSA", std::nullopt, 3072,
                            3072),
        StandardKeyStrategy(CertificateKeyAlgorithm::RSA_4096, "RSA", "SHA256withRSA", std::nullopt, 4096,
                            4096),
    };
    return table;
}

const CertificateKeyAlgorithmStrategy& CertificateKeyAlgorithmStrategies::forAlgorithm(
    CertificateKeyAlgorithm algorithm) {
    // Compares the algorithm and does not index by ordinal, so this lookup does not depend on the
    // row order.
    for (const StandardKeyStrategy& strategy : all()) {
        if (strategy.algorithm() == algorithm) {
            return strategy;
        }
    }
    throw util::NullArgumentError("No certificate key strategy is registered for " +
                                  std::to_string(algorithm.ordinal()));
}

const CertificateKeyAlgorithmStrategy& CertificateKeyAlgorithmStrategies::forPublicKey(
    const x509::AsymmetricKey& publicKey) {
    // matchesPublicKey gives false for an empty key, so without this check it would be reported as
    // an unsupported algorithm.
    if (publicKey.empty()) {
        throw util::NullArgumentError("public key is required");
    }
    for (const StandardKeyStrategy& strategy : all()) {
        // A 3072-bit RSA key matches the third row; a 2048-bit one matches none and ends in the
        // error below.
        if (strategy.matchesPublicKey(publicKey)) {
            return strategy;
        }
    }
    throw util::ArgumentError("Unsupported certificate public key algorithm: " + publicKey.algorithmName());
}

}  // namespace keldrow::cert::api::contract
