/*
 * Converts UUIDs between their sixteen raw bytes and text, and builds new ones from a random
 * source. Bytes are stored in the order their hex digits are written, so toString gives back what
 * parse read, in lower case. Stream extraction goes through parse and turns its exception into a
 * stream failure.
 */
#include "util/Uuid.h"

#include <algorithm>
#include <istream>

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::util {

Uuid Uuid::parse(std::string_view text) {
    const auto invalid = [&] { return ArgumentError("Invalid UUID string: " + std::string(text)); };
    if (text.size() != 36) {
        throw invalid();
    }
    std::array<std::uint8_t, 16> bytes{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        // The hex runs between the dashes have even lengths (8, 4, 4, 4, 12), so the read of i + 1
        // below never lands on a dash position or past index 35.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                throw invalid();
            }
            ++i;
            continue;
        }
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            throw invalid();
        }
        bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return Uuid(bytes);
}

Uuid Uuid::random(const RandomSource& source) {
    std::array<std::uint8_t, 16> bytes{};
    source.fill(bytes);
    // The high digit of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
    // 10: a drawn 0xFF turns into 0x4F and 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::toString() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0F]);
    }
    return out;
}

std::string Uuid::toDecimal() const {
    // Repeated division of the big-endian bytes by 10.
    std::array<std::uint8_t, 16> value = bytes_;
    std::string digits;
    const auto isZero = [&] {
        return std::all_of(value.begin(), value.end(), [](auto b) { return b == 0; });
    };
    // The body runs once even for an all-zero UUID, which gives "0" and not an empty string.
    do {
        unsigned remainder = 0;
        for (auto& b : value) {
            // The carried remainder is at most 9, so current is at most 2559 and its quotient fits
            // a byte.
            const unsigned current = remainder << 8 | b;
            b = static_cast<std::uint8_t>(current / 10);
            remainder = current % 10;
        }
        digits.push_back(static_cast<char>('0' + remainder));
    } while (!isZero());
    return std::string(digits.rbegin(), digits.rend());
}

std::istream& operator>>(std::istream& in, Uuid& uuid) {
    std::string text;
    if (!(in >> text)) {
        return in;
    }
    try {
        uuid = Uuid::parse(text);
    } catch (const ArgumentError&) {
        in.setstate(std::ios::failbit);
    }
    return in;
}

}  // namespace keldrow::util
