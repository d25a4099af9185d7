#pragma once

#include <string_view>

#include "util/RandomSource.h"
#include "util/Secret.h"

namespace keldrow::cli::service::ca {

// Makes the passphrase that protects a Root CA backup: 24 characters, each drawn
// with equal chance from 57 that cannot be mistaken for one another when read
// aloud or copied by hand (no I, O, l, 0 or 1), about 140 bits.
class RootCaPassphraseGenerator {
  public:
    static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    static constexpr std::size_t length = 24;

    explicit RootCaPassphraseGenerator(const util::RandomSource& random) : random_(random) {}

    // A new passphrase, owned by the caller.
    util::SecretString generate() const;

  private:
    const util::RandomSource& random_;
};

}  // namespace keldrow::cli::service::ca
