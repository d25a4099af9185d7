/*
 * Decodes, measures, folds, quotes and converts UTF-8 text. The functions that care about
 * characters mostly walk the text with nextCodePoint, which moves a byte offset forward and turns
 * malformed input into U+FFFD, and write characters back with appendUtf8. Character properties and
 * case mappings come from sorted tables that inRanges and findMapping search. The shell functions
 * work as a pair: shellWord writes a quoted word and shellWordValue reads that same form back,
 * which lets hintLine tell a quoted path from other backquoted text. No state is kept between
 * calls.
 */
#include "util/Text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

// The UTF-8 macros only: the Unicode properties come from tables generated from
// ICU at build time, so that the program does not load ICU at every start.
#include <unicode/utf8.h>

namespace keldrow::util {

namespace {

// Both ends belong to the range. A table of these must be sorted by `first` and free of overlaps,
// since inRanges tests a single candidate range.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

struct CaseMapping {
    char32_t from;
    char32_t to;
};

// A mapping to more than one code point; unused places hold 0.
struct FullCaseMapping {
    char32_t from;
    char32_t to[3];
};

#include "util/TextTables.inc"

bool inRanges(std::span<const CodePointRange> ranges, char32_t c) {
    // The search finds the first range that starts after c, so the one before it is the candidate.
    // With the ranges 9..13 and 32..32, both 11 and 16 land on the second range; 11 then passes
    // the test against 13 and 16 fails it. The begin() test covers a c below the first range as
    // well as an empty table.
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                        [](char32_t x, const CodePointRange& r) { return x < r.first; });
    return after != ranges.begin() && c <= std::prev(after)->last;
}

// Binary search on `from`, so the table must be in ascending order of that field. The result
// points into the table, or is null when c has no entry.
template <class Mapping>
const Mapping* findMapping(std::span<const Mapping> mappings, char32_t c) {
    const auto found = std::lower_bound(mappings.begin(), mappings.end(), c,
                                        [](const Mapping& m, char32_t x) { return m.from < x; });
    return found != mappings.end() && found->from == c ? &*found : nullptr;
}

// One code point in, one out: a code point without an entry comes back unchanged. equalsIgnoreCase
// needs this form, because it compares the texts one code point at a time.
char32_t simpleUpper(char32_t c) {
    const CaseMapping* mapping = findMapping<CaseMapping>(simpleUpperMappings, c);
    return mapping != nullptr ? mapping->to : c;
}

char32_t simpleLower(char32_t c) {
    const CaseMapping* mapping = findMapping<CaseMapping>(simpleLowerMappings, c);
    return mapping != nullptr ? mapping->to : c;
}

// The full table is asked first, and a code point it lacks goes through `simple`. An entry in the
// full table therefore overrides the simple mapping of the same code point.
void appendFullMapping(std::string& out, std::span<const FullCaseMapping> full, char32_t (*simple)(char32_t),
                       char32_t c) {
    const FullCaseMapping* mapping = findMapping(full, c);
    if (mapping == nullptr) {
        appendUtf8(out, simple(c));
        return;
    }
    for (const char32_t to : mapping->to) {
        if (to != 0) {
            appendUtf8(out, to);
        }
    }
}

// Whether a cased letter comes next in the direction `step`, past any
// case-ignorable code points.
bool casedLetterNext(const std::vector<char32_t>& text, std::size_t at, int step) {
    // The index is signed so that a backward walk from position 0 reaches -1 and ends the loop
    // instead of wrapping around.
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(at) + step;
         i >= 0 && i < static_cast<std::ptrdiff_t>(text.size()); i += step) {
        const char32_t c = text[static_cast<std::size_t>(i)];
        // The first code point that is not case-ignorable decides the answer, cased or not; the
        // walk does not look beyond it.
        if (!inRanges(caseIgnorableRanges, c)) {
            return inRanges(casedRanges, c);
        }
    }
    return false;
}

}  // namespace

bool isWhitespace(char32_t codePoint) {
    return inRanges(whitespaceRanges, codePoint);
}

// The offset must lie inside the text, since U8_NEXT reads a byte before it checks for the end.
// Each call moves the offset by at least one byte, which is what makes the decoding loops end. A
// U+FFFD result can be a real one in the text (bytes EF BF BD) or stand for malformed input;
// callers that must know which compare the bytes they passed over.
char32_t nextCodePoint(std::string_view text, std::size_t& offset) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(offset);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    offset = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void appendUtf8(std::string& out, char32_t codePoint) {
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(codePoint), error);
    // U8_APPEND reports an error for surrogates and for values above U+10FFFF. U+FFFD itself can
    // be encoded, so the call below goes one level deep and no further.
    if (error) {
        appendUtf8(out, U'\uFFFD');
        return;
    }
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Works on the macro's own negative result rather than through nextCodePoint, where a real U+FFFD
// in the text would look like an error.
bool isValidUtf8(std::string_view text) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

bool isBlank(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        const char32_t c = nextCodePoint(text, offset);
        if (c == U'\uFFFD' && offset - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
            return false;
        }
        if (!isWhitespace(c)) {
            return false;
        }
    }
    return true;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Looking at bytes is enough here: the bytes of a multi-byte character are all 0x80 or higher,
    // so no character is cut in half. The cast matters where char is signed, as those bytes would
    // otherwise be negative and count as blanks.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

namespace {

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ASCII text takes a short path that needs no tables. Other text is decoded into a vector first,
// because the sigma rule has to look both backward and forward from a letter.
std::string toLowerCase(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    std::vector<char32_t> codePoints;
    for (std::size_t offset = 0; offset < text.size();) {
        codePoints.push_back(nextCodePoint(text, offset));
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < codePoints.size(); ++i) {
        const char32_t c = codePoints[i];
        // A capital sigma at the end of a word becomes the final small sigma.
        if (c == U'\u03A3' && casedLetterNext(codePoints, i, -1) && !casedLetterNext(codePoints, i, 1)) {
            appendUtf8(out, U'\u03C2');
        } else {
            appendFullMapping(out, fullLowerMappings, simpleLower, c);
        }
    }
    return out;
}

std::string toUpperCase(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return out;
    }
    std::string out;
    out.reserve(text.size());
    // No upper-case rule here depends on the neighbours, so each code point is mapped as soon as
    // it is decoded. The output may outgrow the reserved size, as one code point can map to
    // several.
    for (std::size_t offset = 0; offset < text.size();) {
        appendFullMapping(out, fullUpperMappings, simpleUpper, nextCodePoint(text, offset));
    }
    return out;
}

// The two offsets move separately because equal letters may take a different number of bytes. Both
// texts must have the same number of code points, so "ß" does not equal "SS".
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t x = nextCodePoint(a, i);
        const char32_t y = nextCodePoint(b, j);
        if (x == y) {
            continue;
        }
        const char32_t upperX = simpleUpper(x);
        const char32_t upperY = simpleUpper(y);
        // Pairs whose upper-case forms differ get a second chance through the lower-case forms of
        // those upper-case forms.
        if (upperX != upperY && simpleLower(upperX) != simpleLower(upperY)) {
            return false;
        }
    }
    return i == a.size() && j == b.size();
}

int compareUtf16(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code point order; UTF-16 differs only where a
    // supplementary character (a surrogate pair, 0xD800..) meets U+E000..U+FFFF.
    const auto unit = [](char32_t c) -> std::uint32_t {
        // The first UTF-16 unit of the code point. For U+1F600 the offset 0xF600 shifted right by
        // 10 is 0x3D, which gives the lead surrogate 0xD83D. A supplementary character therefore
        // sorts below U+E000..U+FFFF: U+10000 gives 0xD800, less than 0xFFFD.
        return c > 0xFFFF ? 0xD800 + ((c - 0x10000) >> 10) : static_cast<std::uint32_t>(c);
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t x = nextCodePoint(a, i);
        const char32_t y = nextCodePoint(b, j);
        if (x == y) {
            continue;
        }
        const std::uint32_t ux = unit(x);
        const std::uint32_t uy = unit(y);
        // Different code points with the same first unit must both be supplementary, since
        // decoding yields no lone surrogates. That is what makes the subtraction of 0x10000 below
        // valid.
        if (ux != uy) {
            return ux < uy ? -1 : 1;
        }
        // Both lead surrogates agree: the trail surrogates decide.
        const std::uint32_t tx = 0xDC00 + ((x - 0x10000) & 0x3FF);
        const std::uint32_t ty = 0xDC00 + ((y - 0x10000) & 0x3FF);
        return tx < ty ? -1 : 1;
    }
    // One text is a prefix of the other here, and the longer one sorts after it.
    if (i < a.size()) {
        return 1;
    }
    return j < b.size() ? -1 : 0;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        units += nextCodePoint(text, offset) > 0xFFFF ? 2 : 1;
    }
    return units;
}

std::string utf16Prefix(std::string_view text, std::size_t units) {
    std::size_t used = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t next = offset;
        const std::size_t width = nextCodePoint(text, next) > 0xFFFF ? 2 : 1;
        // A pair that would pass the limit is left out whole. With "a" followed by U+1F600 and a
        // limit of 2, "a" uses one unit, the pair would make three, and the result is "a".
        if (used + width > units) {
            break;
        }
        used += width;
        offset = next;
    }
    return std::string(text.substr(0, offset));
}

std::string toUsAscii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const char32_t codePoint = nextCodePoint(text, offset);
        out.push_back(codePoint < 0x80 ? static_cast<char>(codePoint) : '?');
    }
    return out;
}

// The suffix comes on top of the limit: a cut at 512 units with a one-unit suffix can give 513.
std::string cutToUtf16(std::string_view text, std::size_t units, std::string_view suffix) {
    if (utf16Length(text) <= units) {
        return std::string(text);
    }
    return utf16Prefix(text, units) + std::string(suffix);
}

// Goes byte by byte, so `inRun` also sees the separate bytes of multi-byte characters and has to
// refuse them to keep those characters whole. A run of one becomes a space too: with tabs as the
// run, "a\tb" and "a\t\tb" both give "a b".
std::string collapseRuns(std::string_view text, bool (*inRun)(char)) {
    std::string out;
    out.reserve(text.size());
    bool running = false;
    for (const char c : text) {
        if (inRun(c)) {
            if (!running) {
                out.push_back(' ');
            }
            running = true;
        } else {
            out.push_back(c);
            running = false;
        }
    }
    return out;
}

bool isHiddenControl(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return true;
    }
    // The joiners only shape the letters beside them (Indic conjuncts, Persian
    // words, emoji sequences): they neither move text nor hide where it ends.
    if (c == 0x200C || c == 0x200D) {
        return false;
    }
    return inRanges(formatRanges, c);
}

std::string foldControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        const char32_t c = nextCodePoint(text, offset);
        if (isHiddenControl(c)) {
            if (!inRun) {
                out.push_back(' ');
            }
            inRun = true;
            continue;
        }
        inRun = false;
        // Malformed input also decodes as U+FFFD, so the character is written anew instead of
        // copying bytes that may be invalid. Other characters are copied as they stand.
        if (c == U'\uFFFD') {
            appendUtf8(out, c);
        } else {
            out.append(text.substr(start, offset - start));
        }
    }
    return out;
}

// A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
// quote added and the quoting opened again: "it's" becomes 'it'\''s'. Empty text gives two quotes,
// which is still a word.
std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

namespace {

// Shared by shellWord, which leaves such text unquoted, and shellWordValue, which accepts these
// characters outside quotes. Bytes of non-ASCII characters are not plain, so such text gets
// quoted.
bool isPlainShellCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
}

// One byte in the $'...' form of bash.
void appendEscapedByte(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\n':
            out += "\\n";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        default:
            break;
    }
    static constexpr char digits[] = "0123456789abcdef";
    // Two digits are written for each byte, as in \x1b for 0x1B, which is also the length
    // shellWordValue expects.
    out += "\\x";
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

}  // namespace

std::string shellWord(std::string_view text) {
    // The check for empty text is needed because all_of holds for an empty range, and an unquoted
    // empty word would vanish from the command line.
    if (!text.empty() && std::all_of(text.begin(), text.end(), isPlainShellCharacter)) {
        return std::string(text);
    }
    if (text.empty()) {
        return "''";
    }
    // Runs of shown characters in single quotes, runs of the others in $'...',
    // side by side: the shell joins them into one word.
    std::string out;
    bool quoted = false;
    bool escaped = false;
    // Ends whichever quoting is open and does nothing when none is. At most one of the two flags
    // is set at a time, so one closing quote is enough. For "a", a tab and "b" the result is
    // 'a'$'\t''b'.
    const auto close = [&] {
        if (quoted || escaped) {
            out.push_back('\'');
        }
        quoted = escaped = false;
    };
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        const char32_t c = nextCodePoint(text, offset);
        // A real U+FFFD keeps its three bytes and is shown as it is; any other bytes that decode
        // to it are malformed and must be escaped to survive unchanged.
        const bool malformed = c == U'\uFFFD' && text.substr(start, offset - start) != "\uFFFD";
        if (isHiddenControl(c) || malformed) {
            if (!escaped) {
                close();
                out += "$'";
                escaped = true;
            }
            for (std::size_t i = start; i < offset; ++i) {
                appendEscapedByte(out, static_cast<unsigned char>(text[i]));
            }
            continue;
        }
        if (c == '\'') {
            // The quote is written between two quoted runs. Both flags are then clear, so the next
            // character opens a new run.
            close();
            out += "\\'";
            continue;
        }
        if (!quoted) {
            close();
            out.push_back('\'');
            quoted = true;
        }
        out.append(text.substr(start, offset - start));
    }
    close();
    return out;
}

namespace {

// Where the command that opens at `open` (a backquote) closes: the next
// backquote outside single quotes and $'...' quotes, or npos.
std::size_t commandEnd(std::string_view text, std::size_t open) {
    enum class Quote { NONE, SINGLE, ESCAPED } quote = Quote::NONE;
    for (std::size_t at = open + 1; at < text.size(); ++at) {
        const char c = text[at];
        if (quote == Quote::SINGLE) {
            quote = c == '\'' ? Quote::NONE : quote;
        } else if (quote == Quote::ESCAPED) {
            // Skips the escaped character, so that \' inside $'...' does not end the quoting.
            if (c == '\\') {
                ++at;
            } else if (c == '\'') {
                quote = Quote::NONE;
            }
        } else if (c == '`') {
            return at;
        } else if (c == '\\') {
            ++at;
        } else if (c == '\'') {
            // A quote right after a dollar sign opens the $'...' form. The position test keeps the
            // look-back from reaching the opening backquote or anything before it.
            quote = at > open + 1 && text[at - 1] == '$' ? Quote::ESCAPED : Quote::SINGLE;
        }
    }
    return std::string_view::npos;
}

bool holdsHiddenControl(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        const char32_t c = nextCodePoint(text, offset);
        if (isHiddenControl(c) || (c == U'\uFFFD' && text.substr(start, offset - start) != "\uFFFD")) {
            return true;
        }
    }
    return false;
}

// What bash reads from a word in the form `shellWord` writes ('...', \' and
// $'...' with the escapes it uses), or nothing for any other text.
std::optional<std::string> shellWordValue(std::string_view word) {
    std::string value;
    for (std::size_t at = 0; at < word.size();) {
        if (word.substr(at, 2) == "\\'") {
            value.push_back('\'');
            at += 2;
        } else if (word[at] == '\'') {
            const std::size_t close = word.find('\'', at + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            value.append(word.substr(at + 1, close - at - 1));
            at = close + 1;
        } else if (word.substr(at, 2) == "$'") {
            // Inside $'...' shellWord writes nothing but escapes, so the loop runs from backslash
            // to backslash. Each escape takes two characters, and \x takes two more for its
            // digits. Anything else before the closing quote makes the whole word unreadable.
            for (at += 2; at < word.size() && word[at] == '\\'; at += 2) {
                const char escape = at + 1 < word.size() ? word[at + 1] : '\0';
                if (escape == 'n' || escape == 't' || escape == 'r') {
                    value.push_back(escape == 'n' ? '\n' : escape == 't' ? '\t' : '\r');
                } else if (escape == 'x' && at + 3 < word.size() && hexDigitValue(word[at + 2]) >= 0 &&
                           hexDigitValue(word[at + 3]) >= 0) {
                    value.push_back(
                        static_cast<char>(hexDigitValue(word[at + 2]) << 4 | hexDigitValue(word[at + 3])));
                    at += 2;
                } else {
                    return std::nullopt;
                }
            }
            if (at >= word.size() || word[at] != '\'') {
                return std::nullopt;
            }
            ++at;
        } else if (isPlainShellCharacter(word[at])) {
            value.push_back(word[at++]);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

// The end of the stretch that opens at `open` (a backquote) when the program
// put it there for the user's shell, or npos: one of its own commands, or a
// path alone as one shell word. Both are made only of the program's words and
// shell words, so nothing in them is for a terminal to act on. What is longer
// than any command the program prints (it holds a server's text longer than
// any path) is not one.
std::size_t programStretchEnd(std::string_view text, std::size_t open) {
    const std::size_t close = commandEnd(text, open);
    if (close == std::string_view::npos) {
        return close;
    }
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    if (utf16Length(inside) > noticeTextLimit) {
        return std::string_view::npos;
    }
    if (inside.rfind("keldrow ", 0) == 0) {
        return holdsHiddenControl(inside) ? std::string_view::npos : close;
    }
    const auto path = shellWordValue(inside);
    // Quoting the value again must give exactly the same text, so other spellings are refused:
    // '/tmp' in quotes reads as /tmp, which shellWord would leave bare, and the two differ.
    return path && path->starts_with('/') && shellWord(*path) == inside ? close : std::string_view::npos;
}

}  // namespace

// Splits the text into prose and program stretches in turn. Each piece of prose is folded and cut
// on its own, so a long one does not use up the limit of the next, and the stretches between are
// copied unchanged.
std::string hintLine(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t proseStart = 0;
    while (true) {
        std::size_t open = text.find('`', proseStart);
        std::size_t close = std::string_view::npos;
        while (open != std::string_view::npos &&
               (close = programStretchEnd(text, open)) == std::string_view::npos) {
            // A backquote that opens no program stretch stays in the prose, and the search goes on
            // from the next one, which may have looked like its closing partner.
            open = text.find('`', open + 1);
        }
        // Without a further stretch `open` is npos, which as a length takes the rest of the text.
        const std::string_view prose =
            text.substr(proseStart, open == std::string_view::npos ? open : open - proseStart);
        out += cutToUtf16(foldControls(prose), limit, "\u2026");
        if (open == std::string_view::npos) {
            break;
        }
        out.append(text.substr(open, close + 1 - open));
        proseStart = close + 1;
    }
    return trim(out);
}

std::string toValidUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        appendUtf8(out, nextCodePoint(bytes, offset));
    }
    return out;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t lineStart = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t breakStart = offset;
        const char32_t c = nextCodePoint(text, offset);
        const bool lineBreak = (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!lineBreak) {
            continue;
        }
        lines.emplace_back(text.substr(lineStart, breakStart - lineStart));
        // CR LF counts as one break; without this step the LF would add an empty line.
        if (c == U'\r' && offset < text.size() && text[offset] == '\n') {
            ++offset;
        }
        lineStart = offset;
    }
    lines.emplace_back(text.substr(lineStart));
    // For "a\n\nb\n\n" the pieces are "a", "", "b", "" and "", and the last two are dropped here.
    // The empty line between "a" and "b" stays.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char b : bytes) {
        const auto v = static_cast<unsigned char>(b);
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 0x0F]);
    }
    return out;
}

std::u16string toUtf16(std::string_view text) {
    std::u16string units;
    units.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const char32_t codePoint = nextCodePoint(text, offset);
        if (codePoint >= 0x10000) {
            // The reverse of fromUtf16: U+1F600 becomes 0xD83D and 0xDE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(codePoint));
        }
    }
    return units;
}

std::string fromUtf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        // A lead surrogate counts only together with a trail surrogate right after it. For 0xD83D
        // and 0xDE00 the sum is 0x10000 + 0xF400 + 0x200, or U+1F600, and the second unit is then
        // skipped. A lead without its trail is replaced alone, and the unit after it is read on
        // its own.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            appendUtf8(out,
                       0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace keldrow::util
