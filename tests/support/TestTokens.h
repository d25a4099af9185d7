/*
 * Makes signed tokens out of JSON claims for tests. The constructor generates a fresh key pair;
 * mint encodes header and claims, joins them with a dot, signs that encoded text and appends the
 * signature as the third segment. A token verifies only with the public key of the object that
 * signed it. segment and sign can also be called alone, to put together a token whose parts do not
 * match.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>

#include "util/Base64.h"
#include "util/OpenSsl.h"
#include "util/Record.h"

namespace keldrow::testing {

// An Ed25519 key that signs compact JWS tokens as the server does, and crafts
// broken ones: any header, any claims, any segment text.
class TokenSigner {
  public:
    TokenSigner() {
        const util::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
        EVP_PKEY* key = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_keygen(context.get(), &key) != 1) {
            throw std::runtime_error("Ed25519 key generation failed");
        }
        key_.reset(key);
    }

    // The public key as "PUBLIC KEY" PEM.
    std::string publicKeyPem() const {
        const util::BioPtr out(BIO_new(BIO_s_mem()));
        PEM_write_bio_PUBKEY(out.get(), key_.get());
        char* data = nullptr;
        // BIO_get_mem_data points into the BIO's own buffer, which has no closing zero, so the
        // text is copied by length before out is freed.
        const long size = BIO_get_mem_data(out.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    static std::string segment(const util::Json& json) { return util::encodeBase64Url(json.dump()); }

    // The signature segment over "header.payload" exactly as given.
    std::string sign(const std::string& signingInput) const {
        const util::EvpMdCtxPtr context(EVP_MD_CTX_new());
        // An Ed25519 signature is 64 bytes long; size goes in as the room available and comes back
        // as the length written.
        std::string signature(64, '\0');
        std::size_t size = signature.size();
        // The digest argument stays null because Ed25519 does its own hashing, and the whole input
        // goes into one EVP_DigestSign call because it has no update form.
        if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(signingInput.data()),
                           signingInput.size()) != 1) {
            throw std::runtime_error("Ed25519 signing failed");
        }
        return util::encodeBase64Url(signature.substr(0, size));
    }

    std::string mint(const util::Json& claims,
                     const util::Json& header = {{"alg", "EdDSA"}, {"typ", "JWT"}}) const {
        const std::string input = segment(header) + "." + segment(claims);
        return input + "." + sign(input);
    }

  private:
    util::EvpPkeyPtr key_;
};

}  // namespace keldrow::testing
