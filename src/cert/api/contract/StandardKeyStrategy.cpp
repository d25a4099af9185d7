/*
 * Describes one key algorithm as data and uses OpenSSL to generate key pairs for it and to
 * recognise keys that fit it. The constructor fixes the six components, and the const methods only
 * read them. Generation uses keySize_ and parameterSpec_, while matching uses expectedKeySize_;
 * both go by the same key type name.
 */
#include "cert/api/contract/StandardKeyStrategy.h"

#include "util/OpenSsl.h"

namespace keldrow::cert::api::contract {

StandardKeyStrategy::StandardKeyStrategy(CertificateKeyAlgorithm algorithm,
                                         std::string keyPairGeneratorAlgorithm,
                                         std::string signatureAlgorithm,
                                         std::optional<std::string> parameterSpec, std::int32_t keySize,
                                         std::int32_t expectedKeySize)
    : algorithm_(algorithm),
      keyPairGeneratorAlgorithm_(std::move(keyPairGeneratorAlgorithm)),
      signatureAlgorithm_(std::move(signatureAlgorithm)),
      parameterSpec_(std::move(parameterSpec)),
      keySize_(keySize),
      expectedKeySize_(expectedKeySize) {}

// The result is a view into signatureAlgorithm_, so it must not outlive this strategy.
std::string_view StandardKeyStrategy::signatureDigest() const {
    // "SHA256withECDSA" names its digest before "with".
    const std::string_view name = signatureAlgorithm_;
    // For "SHA256withECDSA" find gives 6, so the result is "SHA256". A name without "with" gives
    // npos and comes back whole.
    return name.substr(0, name.find("with"));
}

x509::AsymmetricKey StandardKeyStrategy::generateKeyPair(OSSL_LIB_CTX* random) const {
    const util::EvpPkeyCtxPtr generator = keyPairGenerator(
        keyPairGeneratorAlgorithm_,
        parameterSpec_ ? std::optional<std::string_view>(*parameterSpec_) : std::nullopt, keySize_, random);
    // Must start as null: EVP_PKEY_generate then allocates a new key instead of writing into an
    // existing one.
    EVP_PKEY* pair = nullptr;
    if (EVP_PKEY_generate(generator.get(), &pair) != 1) {
        throw util::OpenSslError("Unable to generate a " + algorithm_.toString() + " key pair");
    }
    return x509::AsymmetricKey::adopt(pair);
}

// An empty key is rejected before OpenSSL sees it. The size is compared with expectedKeySize_
// because keySize_ is 0 for EC; a P-256 key, for example, reports 256 bits.
bool StandardKeyStrategy::matchesPublicKey(const x509::AsymmetricKey& key) const {
    // EVP_PKEY_get_bits gives the modulus length of an RSA key and the bit length
    // of the group order of an EC key.
    return !key.empty() && EVP_PKEY_is_a(key.get(), keyPairGeneratorAlgorithm_.c_str()) == 1 &&
           EVP_PKEY_get_bits(key.get()) == expectedKeySize_;
}

// The public check runs first, so an empty key yields false before hasPrivateKey is asked.
bool StandardKeyStrategy::matchesPrivateKey(const x509::AsymmetricKey& key) const {
    return matchesPublicKey(key) && key.hasPrivateKey();
}

// An absent parameterSpec prints as the word null.
std::string StandardKeyStrategy::toString() const {
    return "StandardKeyStrategy[algorithm=" + algorithm_.toString() +
           ", keyPairGeneratorAlgorithm=" + keyPairGeneratorAlgorithm_ +
           ", signatureAlgorithm=" + signatureAlgorithm_ +
           ", parameterSpec=" + parameterSpec_.value_or("null") + ", keySize=" + std::to_string(keySize_) +
           ", expectedKeySize=" + std::to_string(expectedKeySize_) + "]";
}

bool operator==(const StandardKeyStrategy& a, const StandardKeyStrategy& b) {
    return a.algorithm_ == b.algorithm_ && a.keyPairGeneratorAlgorithm_ == b.keyPairGeneratorAlgorithm_ &&
           a.signatureAlgorithm_ == b.signatureAlgorithm_ && a.parameterSpec_ == b.parameterSpec_ &&
           a.keySize_ == b.keySize_ && a.expectedKeySize_ == b.expectedKeySize_;
}

std::ostream& operator<<(std::ostream& out, const StandardKeyStrategy& strategy) {
    return out << strategy.toString();
}

}  // namespace keldrow::cert::api::contract
