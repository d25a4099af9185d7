/*
 * Derives a salted key from a passphrase, writes it with its parameters as one line of text, and
 * later checks a passphrase against such a line. Checking repeats the derivation with the salt and
 * iteration count taken from the text, so both directions share one derivation helper. The text is
 * parsed strictly before any key is derived, and derived keys are wiped after use.
 */
#include "cli/service/ca/PassphraseVerifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "util/Base64.h"
#include "util/Errors.h"
#include "util/OpenSsl.h"

namespace keldrow::cli::service::ca {

namespace {

// Caps the work that a stored verifier can demand, since the count comes from its text.
constexpr int largestAcceptedIterations = 10'000'000;

// The returned key belongs to the caller, who has to wipe it; on failure it is wiped here.
std::string derive(const util::SecretString& passphrase, std::string_view salt, int iterations) {
    std::string key(PassphraseVerifier::keyLength, '\0');
    util::clearOpenSslErrors();
    if (PKCS5_PBKDF2_HMAC(passphrase.reveal().data(), static_cast<int>(passphrase.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(key.size()),
                          reinterpret_cast<unsigned char*>(key.data())) != 1) {
        util::wipe(key);
        throw util::OpenSslError("PBKDF2-HMAC-SHA256 failed");
    }
    return key;
}

// Standard Base64 of exactly `length` bytes in its one canonical form.
std::optional<std::string> decodeBase64(std::string_view text, std::size_t length) {
    try {
        std::string bytes = util::decodeBase64(text);
        // Encoding the bytes again catches spellings that decode to the same value. Sixteen bytes
        // leave four unused bits in the last Base64 digit, for example, and only zeros there
        // reproduce the text.
        if (bytes.size() != length || util::encodeBase64(bytes) != text) {
            return std::nullopt;
        }
        return bytes;
    } catch (const util::ArgumentError&) {
        return std::nullopt;
    }
}

}  // namespace

std::string PassphraseVerifier::encode(const util::SecretString& passphrase) const {
    try {
        std::array<std::uint8_t, saltLength> salt{};
        random_.fill(salt);
        const std::string_view saltBytes(reinterpret_cast<const char*>(salt.data()), salt.size());
        std::string key = derive(passphrase, saltBytes, iterations);
        std::string verifier = std::string(scheme) + "$" + std::to_string(iterations) + "$" +
                               util::encodeBase64(saltBytes) + "$" + util::encodeBase64(key);
        util::wipe(key);
        return verifier;
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to derive passphrase verifier", std::current_exception());
    }
}

bool PassphraseVerifier::matches(const util::SecretString& passphrase, std::string_view verifier) {
    std::vector<std::string_view> parts;
    // Empty pieces are kept, so a trailing "$" yields a fifth part and the count check below
    // refuses the verifier.
    for (std::size_t start = 0;;) {
        const std::size_t end = verifier.find('$', start);
        parts.push_back(verifier.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (parts.size() != 4 || parts[0] != scheme || parts[1].empty()) {
        return false;
    }
    const std::string_view iterationPart = parts[1];
    int count = 0;
    const auto [end, error] =
        std::from_chars(iterationPart.data(), iterationPart.data() + iterationPart.size(), count);
    // Parsing stops at the first character that is not a digit, so "210000x" is caught by the end
    // position. A leading zero is refused to leave each count a single spelling.
    if (error != std::errc() || end != iterationPart.data() + iterationPart.size() || count < 1 ||
        count > largestAcceptedIterations || iterationPart[0] == '0') {
        return false;
    }
    // The exact lengths demanded here are what lets the comparison below read `keyLength` bytes
    // from both keys.
    const std::optional<std::string> salt = decodeBase64(parts[2], saltLength);
    const std::optional<std::string> expected = decodeBase64(parts[3], keyLength);
    if (!salt || !expected) {
        return false;
    }
    std::string key;
    try {
        // Uses the stored count, not the `iterations` constant, so verifiers made with another
        // count still match.
        key = derive(passphrase, *salt, count);
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to derive passphrase verifier", std::current_exception());
    }
    const bool same = CRYPTO_memcmp(key.data(), expected->data(), keyLength) == 0;
    util::wipe(key);
    return same;
}

}  // namespace keldrow::cli::service::ca
