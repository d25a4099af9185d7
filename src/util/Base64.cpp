/*
 * Converts between bytes and base64 text in two alphabets. The public functions only pick the
 * alphabet and padding; the shared encode and decode shift bits through an integer and emit a byte
 * or character once enough have gathered.
 */
#include "util/Base64.h"

#include "util/Errors.h"

namespace keldrow::util {

namespace {

constexpr std::string_view standardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of a character in the alphabet whose last two characters are
// `c62` and `c63`, or -1.
int base64Value(char c, char c62, char c63) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == c62) {
        return 62;
    }
    if (c == c63) {
        return 63;
    }
    return -1;
}

std::string decode(std::string_view text, char c62, char c63) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned bits = 0;
    int bitCount = 0;
    std::size_t groupLength = 0;
    std::size_t position = 0;
    for (; position < text.size() && text[position] != '='; ++position) {
        const int value = base64Value(text[position], c62, c63);
        if (value < 0) {
            throw ArgumentError("Illegal base64 character at position " + std::to_string(position));
        }
        // Only the low bitCount bits still matter; older ones shift out of the unsigned
        // harmlessly. For "TWE=", T (19) and W (22) give 1238 in 12 bits: 1238 >> 4 is 77, 'M',
        // and four bits wait for E.
        bits = (bits << 6) | static_cast<unsigned>(value);
        bitCount += 6;
        groupLength = (groupLength + 1) % 4;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
        }
    }
    // One character carries six bits, too few for a byte. At least one was read, so position - 1
    // cannot wrap.
    if (groupLength == 1) {
        throw ArgumentError("Base64 input ends with a single character at position " +
                            std::to_string(position - 1));
    }
    // Two or four bits may be left over and must be zero: "TQ==" decodes to "M", while "TR=="
    // would give the same byte and is refused.
    if ((bits & ((1u << bitCount) - 1)) != 0) {
        throw ArgumentError("Base64 input has unused bits set in its last character");
    }
    if (position < text.size()) {
        // Padding completes the last group and nothing may follow it.
        const std::size_t expected = groupLength == 0 ? 0 : 4 - groupLength;
        std::size_t padding = 0;
        while (position + padding < text.size() && text[position + padding] == '=') {
            ++padding;
        }
        if (padding != expected || position + padding != text.size()) {
            throw ArgumentError("Base64 padding is invalid at position " + std::to_string(position));
        }
    }
    return out;
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool padded) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        // The cast keeps a negative char from setting the higher bits. At most four bits wait from
        // before, so 16 are enough.
        buffer = ((buffer << 8) | static_cast<unsigned char>(c)) & 0xFFFF;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text.push_back(alphabet[(buffer >> bits) & 0x3F]);
        }
    }
    if (bits > 0) {
        // Zeros fill the last character from the right: "M" leaves the bits 01, which become 16,
        // 'Q', giving "TQ==" when padded.
        text.push_back(alphabet[(buffer << (6 - bits)) & 0x3F]);
    }
    while (padded && text.size() % 4 != 0) {
        text.push_back('=');
    }
    return text;
}

}  // namespace

std::string decodeBase64(std::string_view text) {
    return decode(text, '+', '/');
}

std::string decodeBase64Url(std::string_view text) {
    return decode(text, '-', '_');
}

std::string encodeBase64(std::string_view bytes) {
    return encode(bytes, standardAlphabet, true);
}

std::string encodeBase64Url(std::string_view bytes) {
    return encode(bytes, urlAlphabet, false);
}

}  // namespace keldrow::util
