#include "util/Base64.h"

#include "util/Errors.h"

namespace keldrow::util {

namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

std::string decodeBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned bits = 0;
    int bitCount = 0;
    std::size_t groupLength = 0;
    std::size_t position = 0;
    for (; position < text.size() && text[position] != '='; ++position) {
        const int value = base64Value(text[position]);
        if (value < 0) {
            throw ArgumentError("Illegal base64 character at position " + std::to_string(position));
        }
        bits = (bits << 6) | static_cast<unsigned>(value);
        bitCount += 6;
        groupLength = (groupLength + 1) % 4;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
        }
    }
    if (groupLength == 1) {
        throw ArgumentError("Base64 input ends with a single character at position " +
                            std::to_string(position - 1));
    }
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

}  // namespace keldrow::util
