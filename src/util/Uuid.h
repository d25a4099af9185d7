#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "util/RandomSource.h"

namespace keldrow::util {

// A 128-bit UUID. Its text form is the 36-character 8-4-4-4-12 hexadecimal form,
// written in lower case; parsing takes either case and nothing else.
class Uuid {
  public:
    constexpr Uuid() = default;
    explicit constexpr Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

    // Fails with ArgumentError for anything but the strict 36-character form.
    static Uuid parse(std::string_view text);

    // A random (version 4) UUID from the source.
    static Uuid random(const RandomSource& source = RandomSource::system());

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::string toString() const;

    // The UUID as an unsigned 128-bit decimal number.
    std::string toDecimal() const;

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

// Reads one UUID in the strict form above, so that a command-line option can hold
// a UUID; any other text sets failbit and leaves the UUID unchanged.
std::istream& operator>>(std::istream& in, Uuid& uuid);

}  // namespace keldrow::util
