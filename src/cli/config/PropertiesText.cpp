/*
 * Parses properties text in two passes. `logicalLines` first joins continued lines and drops
 * comments but leaves escapes alone; `parseProperties` then finds the key's end in each line and
 * runs `decode` on key and value separately. Decoding must come after the split, since an escaped
 * separator would otherwise look like a real one. Malformed input raises no error here: it is kept
 * literally or replaced.
 */
#include "cli/config/PropertiesText.h"

#include <optional>
#include <vector>

#include "util/Text.h"

namespace keldrow::cli::config {

namespace {

bool isLineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\f';
}

// Splits into logical lines: continuation backslashes and the leading blanks of
// continued lines are dropped; escapes stay for `decode`.
std::vector<std::string> logicalLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    bool continuing = false;
    std::size_t pos = 0;
    // With `<=`, text ending in a line break gives one more, empty line. That ends a continuation
    // still open there, and `parseProperties` skips it when it stands alone.
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view natural = text.substr(pos, end - pos);
        if (continuing) {
            std::size_t skip = 0;
            while (skip < natural.size() && isLineSpace(natural[skip])) {
                ++skip;
            }
            natural.remove_prefix(skip);
        }
        // Backslashes at the end pair up as escaped backslashes, so only an odd count leaves one
        // over to continue the line. Three at the end continue it: one is dropped here and the
        // other two later decode to one.
        std::size_t backslashes = 0;
        while (backslashes < natural.size() && natural[natural.size() - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        std::size_t first = 0;
        while (first < natural.size() && isLineSpace(natural[first])) {
            ++first;
        }
        // A line that continues another is never a comment, so a value may go on with "#" or "!".
        const bool comment =
            !continuing && first < natural.size() && (natural[first] == '#' || natural[first] == '!');
        if (comment) {
            // A comment never continues, whatever it ends with.
            backslashes = 0;
        } else if (backslashes % 2 == 1) {
            current.append(natural.substr(0, natural.size() - 1));
            continuing = true;
        } else {
            current.append(natural);
            lines.push_back(std::move(current));
            current.clear();
            continuing = false;
        }
        if (end == text.size()) {
            break;
        }
        pos = end + 1;
        // Takes "\r\n" as one break. Counted as two, the empty line between them would end a
        // continuation before its next line was read.
        if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') {
            ++pos;
        }
    }
    // The text ended in a continuing backslash with no line break after it; what was gathered
    // still counts as a line.
    if (continuing) {
        lines.push_back(std::move(current));
    }
    return lines;
}

// Reads hex digits of either case, four bits each, so "00e9" gives 233. Any other character makes
// the whole result absent.
std::optional<unsigned> hexValue(std::string_view digits) {
    unsigned value = 0;
    for (char c : digits) {
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

// Resolves the escapes of one key or value. A high surrogate is held back until the next character
// shows whether its low half follows; each half without a partner becomes U+FFFD, so no surrogate
// is encoded as UTF-8.
std::string decode(std::string_view raw) {
    std::string out;
    char32_t highSurrogate = 0;  // a pending high surrogate, or 0
    auto flushSurrogate = [&] {
        if (highSurrogate != 0) {
            util::appendUtf8(out, U'\uFFFD');
            highSurrogate = 0;
        }
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 == raw.size()) {
            flushSurrogate();
            out.push_back(c);
            continue;
        }
        const char escaped = raw[++i];
        if (escaped == 'u' && raw.size() - (i + 1) >= 4) {
            if (const auto unit = hexValue(raw.substr(i + 1, 4))) {
                i += 4;
                const auto codeUnit = static_cast<char32_t>(*unit);
                if (codeUnit >= 0xD800 && codeUnit <= 0xDBFF) {
                    flushSurrogate();
                    highSurrogate = codeUnit;
                } else if (codeUnit >= 0xDC00 && codeUnit <= 0xDFFF) {
                    if (highSurrogate != 0) {
                        // Joins the two halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                        // 0x1F600.
                        util::appendUtf8(out,
                                         0x10000 + ((highSurrogate - 0xD800) << 10) + (codeUnit - 0xDC00));
                        highSurrogate = 0;
                    } else {
                        util::appendUtf8(out, U'\uFFFD');
                    }
                } else {
                    flushSurrogate();
                    util::appendUtf8(out, codeUnit);
                }
                continue;
            }
        }
        flushSurrogate();
        switch (escaped) {
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'f':
                out.push_back('\f');
                break;
            default:
                out.push_back(escaped);
                break;
        }
    }
    flushSurrogate();
    return out;
}

}  // namespace

std::map<std::string, std::string, std::less<>> parseProperties(std::string_view text) {
    std::map<std::string, std::string, std::less<>> entries;
    for (const std::string& line : logicalLines(text)) {
        std::size_t pos = 0;
        while (pos < line.size() && isLineSpace(line[pos])) {
            ++pos;
        }
        if (pos == line.size()) {
            continue;
        }
        const std::size_t keyStart = pos;
        while (pos < line.size()) {
            const char c = line[pos];
            // Steps over the escaped character too, so it cannot end the key: "a\=b=c" has the key
            // "a=b" and the value "c".
            if (c == '\\') {
                pos += 2;
                continue;
            }
            if (c == '=' || c == ':' || isLineSpace(c)) {
                break;
            }
            ++pos;
        }
        const std::size_t keyEnd = std::min(pos, line.size());
        while (pos < line.size() && isLineSpace(line[pos])) {
            ++pos;
        }
        // At most one "=" or ":" is taken as the separator, so "k==v" has the value "=v". A key
        // alone gets an empty value, and blanks at a value's end are kept.
        if (pos < line.size() && (line[pos] == '=' || line[pos] == ':')) {
            ++pos;
            while (pos < line.size() && isLineSpace(line[pos])) {
                ++pos;
            }
        }
        entries.insert_or_assign(decode(std::string_view(line).substr(keyStart, keyEnd - keyStart)),
                                 decode(std::string_view(line).substr(std::min(pos, line.size()))));
    }
    return entries;
}

}  // namespace keldrow::cli::config
