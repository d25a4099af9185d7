/*
 * Reads text in the Java properties format into a sorted map, and escapes a value so that it can
 * be written in that format. parseProperties gets its lines from logicalLines, which joins the
 * pieces naturalLines cuts, then splits each line into key and value and only then unescapes the
 * two halves. That order matters: unescaped first, an escaped separator in a key would look like a
 * real one.
 */
#include "util/Properties.h"

#include <optional>
#include <vector>

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::util {

namespace {

bool isBlankCharacter(char c) {
    return c == ' ' || c == '\t' || c == '\f';
}

// The lines are views into the text, which must outlive them. "\r\n" counts as one line end, and a
// line end at the very end of the text adds no empty line after it.
std::vector<std::string_view> naturalLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Natural lines joined at their continuations; blank and comment lines dropped.
std::vector<std::string> logicalLines(std::string_view text) {
    std::vector<std::string> lines;
    std::optional<std::string> pending;
    for (const std::string_view line : naturalLines(text)) {
        std::size_t first = 0;
        while (first < line.size() && isBlankCharacter(line[first])) {
            ++first;
        }
        // Only the start of a logical line can be a comment or blank: after a continuation, a line
        // beginning with '#' is content.
        if (!pending && (first == line.size() || line[first] == '#' || line[first] == '!')) {
            continue;
        }
        std::string_view rest = line.substr(first);
        std::size_t backslashes = 0;
        while (backslashes < rest.size() && rest[rest.size() - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        std::string& current = pending ? *pending : pending.emplace();
        // An odd run of backslashes at the end means the last one continues the line; an even run
        // is escaped backslashes only. Of three, one is dropped and the remaining two later become
        // one.
        if (backslashes % 2 == 1) {
            current.append(rest.substr(0, rest.size() - 1));
            continue;
        }
        current.append(rest);
        // current refers to the string inside pending, so it has to be moved out before the reset
        // destroys it.
        lines.push_back(std::move(current));
        pending.reset();
    }
    // A text that ends in a continuation still yields the line collected so far.
    if (pending) {
        lines.push_back(std::move(*pending));
    }
    return lines;
}

std::optional<char16_t> hexUnit(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) {
        return std::nullopt;
    }
    char16_t unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // Each digit shifts the earlier ones up by four bits: "0041" runs through 0, 0, 4 and ends
        // at 65, the letter A.
        unit = static_cast<char16_t>(unit * 16 + digit);
    }
    return unit;
}

bool isHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // A lone backslash at the end has nothing to escape and is dropped.
        if (++i == text.size()) {
            break;
        }
        switch (text[i]) {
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
            case 'u': {
                const auto unit = hexUnit(text, i + 1);
                if (!unit) {
                    throw ArgumentError("Malformed \\uxxxx encoding.");
                }
                i += 4;
                char32_t codePoint = *unit;
                // i is now on the last hex digit, so a second escape would start at i + 1 with its
                // digits at i + 3. If those digits are malformed, i stays put and the next round
                // of the loop throws.
                if (isHighSurrogate(codePoint) && i + 2 < text.size() && text[i + 1] == '\\' &&
                    text[i + 2] == 'u') {
                    const auto low = hexUnit(text, i + 3);
                    if (low && isLowSurrogate(*low)) {
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
                        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
                        i += 6;
                    }
                }
                // A surrogate left alone has no UTF-8 form.
                appendUtf8(out,
                           isHighSurrogate(codePoint) || isLowSurrogate(codePoint) ? U'\uFFFD' : codePoint);
                break;
            }
            // Any other escaped character stands for itself, which is how "\:" and "\=" lose their
            // backslash.
            default:
                out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> parseProperties(std::string_view text) {
    std::map<std::string, std::string> entries;
    for (const std::string& line : logicalLines(text)) {
        std::size_t keyEnd = 0;
        // Without a separator or blank the whole line is the key and the value is empty.
        std::size_t valueStart = line.size();
        bool separator = false;
        bool escaped = false;
        for (; keyEnd < line.size(); ++keyEnd) {
            const char c = line[keyEnd];
            if (!escaped && (c == '=' || c == ':')) {
                valueStart = keyEnd + 1;
                separator = true;
                break;
            }
            if (!escaped && isBlankCharacter(c)) {
                valueStart = keyEnd + 1;
                break;
            }
            // A backslash escapes the next character unless it is itself escaped, so in "a\\=b"
            // the '=' still separates.
            escaped = c == '\\' && !escaped;
        }
        for (; valueStart < line.size(); ++valueStart) {
            const char c = line[valueStart];
            if (isBlankCharacter(c)) {
                continue;
            }
            // One separator may follow the blanks after the key, so "a = b" gives "b". A second
            // one belongs to the value: "a==b" gives "=b".
            if (!separator && (c == '=' || c == ':')) {
                separator = true;
                continue;
            }
            break;
        }
        const std::string_view view(line);
        // For a repeated key the last line wins.
        entries[unescape(view.substr(0, keyEnd))] = unescape(view.substr(valueStart));
    }
    return entries;
}

std::string escapePropertyValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '=':
            case ':':
            case '#':
            case '!':
                out.push_back('\\');
                out.push_back(c);
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\f':
                out += "\\f";
                break;
            case ' ':
                // Only a leading space needs escaping, since the parser skips blanks before the
                // value; its backslash ends that skipping, so the spaces after it survive too.
                out += i == 0 ? "\\ " : " ";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace keldrow::util
