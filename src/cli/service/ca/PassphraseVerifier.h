#pragma once

#include <string>
#include <string_view>

#include "util/RandomSource.h"
#include "util/Secret.h"

namespace keldrow::cli::service::ca {

// The salted verifier of a CA passphrase kept in the catalog:
// "pbkdf2-sha256$210000$" + Base64 of a 16-byte random salt + "$" + Base64 of
// the 32 bytes of PBKDF2-HMAC-SHA256 over the passphrase's UTF-8 bytes, 90
// characters in all.
class PassphraseVerifier {
  public:
    static constexpr std::string_view scheme = "pbkdf2-sha256";
    static constexpr int iterations = 210000;
    static constexpr std::size_t saltLength = 16;
    static constexpr std::size_t keyLength = 32;

    explicit PassphraseVerifier(const util::RandomSource& random = util::RandomSource::system())
        : random_(random) {}

    // A new verifier with a fresh salt. StateError "Unable to derive passphrase
    // verifier" when the random source or the derivation fails.
    std::string encode(const util::SecretString& passphrase) const;

    // Whether the passphrase is the one the verifier was made from. The derived
    // keys are compared in constant time. A verifier not of the form above
    // (other scheme, iteration count outside 1..10000000, bad Base64, other
    // lengths) gives false; a derivation failure raises StateError "Unable to
    // derive passphrase verifier".
    static bool matches(const util::SecretString& passphrase, std::string_view verifier);

  private:
    const util::RandomSource& random_;
};

}  // namespace keldrow::cli::service::ca
