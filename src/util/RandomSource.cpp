/*
 * Turns random bytes into evenly spread bounded integers: uniform() draws through the virtual
 * fill(), so a substituted source drives it too, and system() hands out the source backed by
 * OpenSSL.
 */
#include "util/RandomSource.h"

#include <openssl/rand.h>

#include <limits>

#include "util/Errors.h"

namespace keldrow::util {

namespace {

class OpenSslRandomSource final : public RandomSource {
  public:
    void fill(std::span<std::uint8_t> bytes) const override {
        if (bytes.empty())
            return;
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            throw StateError("The random number generator failed.");
        }
    }
};

}  // namespace

std::uint32_t RandomSource::uniform(std::uint32_t bound) const {
    if (bound == 0)
        throw ArgumentError("bound must be positive");
    // Values at or above the largest multiple of bound would favour the low results.
    const std::uint64_t range = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    // With bound 10 the limit is 4294967290, so the top six values are drawn again; with a power
    // of two it is 2^32 itself, which only the 64-bit type can hold.
    const std::uint64_t limit = range - range % bound;
    for (;;) {
        std::uint32_t value = 0;
        fill(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
        if (value < limit)
            return value % bound;
    }
}

const RandomSource& RandomSource::system() {
    // Built once, on the first call, even when threads race to it; callers share the reference and
    // must not delete it.
    static const OpenSslRandomSource source;
    return source;
}

}  // namespace keldrow::util
