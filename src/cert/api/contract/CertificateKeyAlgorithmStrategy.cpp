/*
 * Builds the OpenSSL context from which key pairs are generated: create it by algorithm name,
 * initialise it for key generation, then set either a curve or a key size. Any step that fails
 * throws, and the owning pointer frees the context.
 */
#include "cert/api/contract/CertificateKeyAlgorithmStrategy.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <string>

namespace keldrow::cert::api::contract {

namespace {

// The catalogue names its curves by their SEC 2 names; OpenSSL knows P-256 by
// its X9.62 name only.
std::string openSslGroupName(std::string_view curve) {
    if (curve == "secp256r1") {
        return "prime256v1";
    }
    return std::string(curve);
}

}  // namespace

util::EvpPkeyCtxPtr CertificateKeyAlgorithmStrategy::keyPairGenerator(std::string_view algorithmName,
                                                                      std::optional<std::string_view> curve,
                                                                      int keySize, OSSL_LIB_CTX* random) {
    // Drops errors left in this thread's OpenSSL queue by earlier calls, so they are not mixed
    // with those of this one.
    util::clearOpenSslErrors();
    // Copied because OpenSSL needs a terminated string, which a string_view does not promise.
    const std::string name(algorithmName);
    util::EvpPkeyCtxPtr generator(EVP_PKEY_CTX_new_from_name(random, name.c_str(), nullptr));
    if (!generator || EVP_PKEY_keygen_init(generator.get()) != 1) {
        throw util::OpenSslError("Unable to create a " + name + " key-pair generator");
    }
    // A curve takes precedence, and keySize is then ignored.
    if (curve) {
        const std::string group = openSslGroupName(*curve);
        if (EVP_PKEY_CTX_set_group_name(generator.get(), group.c_str()) != 1) {
            throw util::OpenSslError("Unable to initialise the " + name + " key-pair generator with curve " +
                                     std::string(*curve));
        }
    } else if (keySize >= 1) {
        // Reached only without a curve; a size of 0 skips this too and leaves OpenSSL's defaults.
        if (EVP_PKEY_CTX_set_rsa_keygen_bits(generator.get(), keySize) != 1) {
            throw util::OpenSslError("Unable to initialise the " + name + " key-pair generator with size " +
                                     std::to_string(keySize));
        }
    }
    return generator;
}

}  // namespace keldrow::cert::api::contract
