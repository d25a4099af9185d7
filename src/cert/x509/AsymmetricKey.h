#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace keldrow::cert::x509 {

// A public key, a private key or a key pair: OpenSSL keeps both halves of a pair
// in one EVP_PKEY, and a key taken from a certificate holds the public half only.
// Copies share the key. A default-made key is empty and stands for "no key".
class AsymmetricKey {
  public:
    AsymmetricKey() = default;

    // Takes over the caller's reference.
    static AsymmetricKey adopt(EVP_PKEY* key);
    // Adds a reference of its own; the caller keeps its reference.
    static AsymmetricKey share(EVP_PKEY* key);

    bool empty() const { return !key_; }
    explicit operator bool() const { return !empty(); }

    // For OpenSSL calls. OpenSSL counts references to the key; callers must not
    // change it, since copies share it.
    EVP_PKEY* get() const { return key_.get(); }

    // The key type as OpenSSL names it ("RSA", "EC", "ED25519"), or "" when empty.
    std::string algorithmName() const;

    // Whether the key holds a private half (an RSA or EC private key or pair).
    // False for an empty key and for key types the program does not generate.
    bool hasPrivateKey() const;

  private:
    explicit AsymmetricKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace keldrow::cert::x509
