#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace keldrow::util {

// Where the program takes random bytes: serial numbers, salts, passphrases,
// generated passwords, temporary names. The real source is OpenSSL's generator;
// tests hand in a fake to make the output predictable.
class RandomSource {
  public:
    virtual ~RandomSource() = default;

    // Fills the buffer; fails with StateError when the generator cannot.
    virtual void fill(std::span<std::uint8_t> bytes) const = 0;

    // A uniform value in [0, bound) by rejection sampling; bound > 0.
    std::uint32_t uniform(std::uint32_t bound) const;

    // OpenSSL's RAND_bytes.
    static const RandomSource& system();
};

}  // namespace keldrow::util
