#include "util/Secret.h"

#include <openssl/crypto.h>

namespace keldrow::util {

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) {
        OPENSSL_cleanse(data, size);
    }
}

void wipe(std::string& text) {
    // Wipe the whole buffer: a shorter value may have left older bytes behind it.
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

bool operator==(const SecretString& a, const SecretString& b) {
    return a.value_.size() == b.value_.size() &&
           CRYPTO_memcmp(a.value_.data(), b.value_.data(), a.value_.size()) == 0;
}

}  // namespace keldrow::util
