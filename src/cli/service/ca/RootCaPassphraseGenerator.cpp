#include "cli/service/ca/RootCaPassphraseGenerator.h"

#include <array>
#include <cstdint>
#include <string>

namespace keldrow::cli::service::ca {

static_assert(RootCaPassphraseGenerator::alphabet.size() == 57);

util::SecretString RootCaPassphraseGenerator::generate() const {
    // A byte below 4 * 57 maps onto the alphabet evenly; the rest are skipped.
    constexpr unsigned limit = 4 * alphabet.size();
    std::array<std::uint8_t, 32> bytes{};
    std::string passphrase;
    passphrase.reserve(length);
    try {
        while (passphrase.size() < length) {
            random_.fill(bytes);
            for (const std::uint8_t byte : bytes) {
                if (byte < limit) {
                    passphrase.push_back(alphabet[byte % alphabet.size()]);
                    if (passphrase.size() == length) {
                        break;
                    }
                }
            }
        }
    } catch (...) {
        util::wipe(bytes.data(), bytes.size());
        util::wipe(passphrase);
        throw;
    }
    util::wipe(bytes.data(), bytes.size());
    return util::SecretString(std::move(passphrase));
}

}  // namespace keldrow::cli::service::ca
