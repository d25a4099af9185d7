#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "cert/api/contract/CertificateKeyAlgorithmStrategy.h"

namespace keldrow::cert::api::contract {

// The strategy of every catalogued algorithm: a value over its six components.
class StandardKeyStrategy final : public CertificateKeyAlgorithmStrategy {
  public:
    StandardKeyStrategy(CertificateKeyAlgorithm algorithm, std::string keyPairGeneratorAlgorithm,
                        std::string signatureAlgorithm, std::optional<std::string> parameterSpec,
                        std::int32_t keySize, std::int32_t expectedKeySize);

    CertificateKeyAlgorithm algorithm() const override { return algorithm_; }
    const std::string& keyPairGeneratorAlgorithm() const { return keyPairGeneratorAlgorithm_; }
    const std::string& signatureAlgorithm() const override { return signatureAlgorithm_; }
    // The named curve for EC, absent for RSA.
    const std::optional<std::string>& parameterSpec() const { return parameterSpec_; }
    // The RSA modulus size to generate; 0 for EC.
    std::int32_t keySize() const { return keySize_; }
    // The bit length a matching key has.
    std::int32_t expectedKeySize() const { return expectedKeySize_; }

    std::string_view signatureDigest() const override;
    x509::AsymmetricKey generateKeyPair(OSSL_LIB_CTX* random = nullptr) const override;
    bool matchesPublicKey(const x509::AsymmetricKey& key) const override;
    bool matchesPrivateKey(const x509::AsymmetricKey& key) const override;

    std::string toString() const;

    friend bool operator==(const StandardKeyStrategy& a, const StandardKeyStrategy& b);

  private:
    CertificateKeyAlgorithm algorithm_;
    std::string keyPairGeneratorAlgorithm_;
    std::string signatureAlgorithm_;
    std::optional<std::string> parameterSpec_;
    std::int32_t keySize_;
    std::int32_t expectedKeySize_;
};

std::ostream& operator<<(std::ostream& out, const StandardKeyStrategy& strategy);

}  // namespace keldrow::cert::api::contract
