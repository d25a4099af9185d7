/*
 * Produces a key store password either from random bytes or from two console prompts, and puts
 * both through the same length check before returning it. Intermediate copies made during
 * generation are wiped here, because only the SecretString looks after its own content.
 */
#include "cli/service/leaf/LeafPkcs12Password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::leaf {

namespace {

// Wipes a byte buffer when it goes out of scope.
template <class Buffer>
struct WipeOnExit {
    // Holds a reference, so the buffer must be declared before this guard; it is then wiped on a
    // throw as well.
    Buffer& buffer;
    ~WipeOnExit() { util::wipe(buffer.data(), buffer.size()); }
};

}  // namespace

std::array<std::uint8_t, LeafPkcs12Password::randomByteCount> LeafPkcs12Password::randomBytes(
    const util::RandomSource& random) {
    std::array<std::uint8_t, randomByteCount> bytes{};
    random.fill(bytes);
    return bytes;
}

util::SecretString LeafPkcs12Password::generate(const util::RandomSource& random) {
    auto bytes = randomBytes(random);
    const WipeOnExit wipeBytes{bytes};
    // 24 bytes make exactly 32 Base64 characters, so there is no padding to drop.
    std::string text(4 * randomByteCount / 3 + 1, '\0');
    // The encoder also writes a terminating NUL, hence 4 * 24 / 3 + 1 = 33 bytes of room; it
    // returns 32, and the resize drops the NUL.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    for (char& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    util::SecretString password(std::move(text));
    // A moved-from string has unspecified content, so what it still holds is wiped too.
    util::wipe(text);
    validate(password);
    return password;
}

util::SecretString LeafPkcs12Password::prompt(const SecretReader& readSecret) {
    util::SecretString password = readSecret(passwordPrompt);
    const util::SecretString confirmation = readSecret(confirmationPrompt);
    validate(password);
    const std::string& a = password.reveal();
    const std::string& b = confirmation.reveal();
    // Sizes are compared first because the memory comparison reads a.size() bytes from both
    // buffers.
    if (a.size() != b.size() || CRYPTO_memcmp(a.data(), b.data(), a.size()) != 0) {
        throw util::ArgumentError("PKCS#12 password confirmation does not match");
    }
    return password;
}

void LeafPkcs12Password::validate(const util::SecretString& password) {
    // A character outside the Basic Multilingual Plane counts as two units, so six of them reach
    // 12.
    if (util::utf16Length(password.reveal()) < minimumLength) {
        throw util::ArgumentError("PKCS#12 password must contain at least 12 characters");
    }
}

}  // namespace keldrow::cli::service::leaf
