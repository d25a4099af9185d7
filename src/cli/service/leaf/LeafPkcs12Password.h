#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "util/RandomSource.h"
#include "util/Secret.h"

namespace keldrow::cli::service::leaf {

// The password of the PKCS#12 key store in a leaf artifact: generated here, or
// typed twice at the console. It lives in a SecretString from where it is made
// or read to where it is sent or written, and is wiped with it.
class LeafPkcs12Password {
  public:
    LeafPkcs12Password() = delete;

    // Reads one secret from the console with echo off (console::InteractiveInput::readSecret).
    using SecretReader = std::function<util::SecretString(std::string_view prompt)>;

    static constexpr std::size_t minimumLength = 12;  // UTF-16 units
    static constexpr std::size_t randomByteCount = 24;

    // 24 fresh random bytes as 32 characters of the URL-safe Base64 alphabet,
    // without padding.
    static util::SecretString generate(const util::RandomSource& random = util::RandomSource::system());

    // The password and its confirmation, read with the two prompts. Fails with
    // ArgumentError when the password is short or the two differ (compared in
    // constant time over their UTF-8 bytes); the console's own failures pass
    // unchanged. The confirmation is wiped on every path.
    static util::SecretString prompt(const SecretReader& readSecret);

    // Fails with ArgumentError "PKCS#12 password must contain at least 12
    // characters" for fewer than 12 UTF-16 units. No upper bound, no character rule.
    static void validate(const util::SecretString& password);

    // Fresh random bytes; the caller wipes them.
    static std::array<std::uint8_t, randomByteCount> randomBytes(const util::RandomSource& random);

    static constexpr std::string_view passwordPrompt = "PKCS#12 password (at least 12 characters): ";
    static constexpr std::string_view confirmationPrompt = "Confirm PKCS#12 password: ";
};

}  // namespace keldrow::cli::service::leaf
