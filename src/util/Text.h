#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The text rules used everywhere. Text is UTF-8 in std::string. "Blank" follows
// Unicode white space, "trim" removes code points up to U+0020, case mapping is
// locale-independent, and lengths that the program limits count UTF-16 code units.
namespace keldrow::util {

// True for the white-space code points: U+0009..U+000D, U+001C..U+001F and the
// Unicode space, line and paragraph separators except the non-breaking ones
// (U+00A0, U+2007, U+202F).
bool isWhitespace(char32_t codePoint);

// True when the text is empty or made only of white space.
bool isBlank(std::string_view text);

// Removes every character at or below U+0020 from both ends.
std::string trim(std::string_view text);

// Locale-independent (root locale) case mapping.
std::string toLowerCase(std::string_view text);
std::string toUpperCase(std::string_view text);

// Equal ignoring case, compared code point by code point with simple case
// mapping (either the upper-case or the lower-case forms agree), so "Corp-Root"
// and "corp-root" are the same text.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Ordinal comparison of the UTF-16 code units of both texts, case-sensitive:
// negative, zero or positive.
int compareUtf16(std::string_view a, std::string_view b);

// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view text);

// The longest prefix of at most `units` UTF-16 code units that does not split a
// code point.
std::string utf16Prefix(std::string_view text, std::size_t units);

// The text whole when it has at most `units` UTF-16 code units, else its prefix
// of that many followed by `suffix`.
std::string cutToUtf16(std::string_view text, std::size_t units, std::string_view suffix);

// Every run of characters for which `inRun` holds becomes one space.
std::string collapseRuns(std::string_view text, bool (*inRun)(char));

// True for what outside text must not bring to a terminal or a log as it is:
// the control characters (C0, DEL and C1, U+0080..U+009F: terminals act on all
// of them), the line and paragraph separators, and the invisible format
// characters (Unicode category Cf: the bidirectional marks, embeddings,
// overrides and isolates that reorder what is read, the zero-width space, the
// word joiner, the byte order mark, the tag characters...) but the zero-width
// joiner and non-joiner, which only shape the letters beside them.
bool isHiddenControl(char32_t codePoint);

// Every run of hidden controls (`isHiddenControl`) becomes one space, and
// malformed UTF-8 bytes U+FFFD: what is left is whole characters that a
// terminal shows rather than acts on, in the order they are read.
std::string foldControls(std::string_view text);

// The text as one word of a POSIX shell, always single-quoted, a quote inside
// written as '\''.
std::string singleQuoted(std::string_view text);

// The text as one word of bash that a terminal shows as it is: unchanged when
// it is made only of letters, digits and "_-./:=@%+," (and not empty), else
// single-quoted, with each hidden control (`isHiddenControl`) and each malformed
// byte written in the $'\n' / $'\x1b' / $'\xe2\x80\xae' form. The shell reads it back as exactly
// these bytes; nothing in it is for a terminal to act on.
std::string shellWord(std::string_view text);

// How many UTF-16 units of a text from outside a printed line shows.
inline constexpr std::size_t outsideTextLimit = 512;

// How many UTF-16 units of one stretch of an interrupt's notice it shows. A
// notice tells where the run left what it could not finish, so the program's
// own text and the paths it names (each within PATH_MAX) stay whole; what
// holds a server's text longer than any of them is cut all the same.
inline constexpr std::size_t noticeTextLimit = 16384;

// A hint that names commands to run, as one line to print: what the program
// put there for the user's shell printed whole, so that the printed line runs
// as meant: each of its own commands (a backquoted text that starts with
// "keldrow ", its words quoted by `shellWord`, as `PrintedCommand` makes them)
// and each path alone in backquotes as one `shellWord` (a path the user gave,
// which is never cut). The rest (backquotes and all: a name the server chose
// may hold some) is folded as `foldControls` does and cut to `limit` UTF-16
// units plus "…", each run between two such stretches on its own; trimmed. A
// stretch that holds a hidden control after all was not quoted so, and one
// longer than `noticeTextLimit` holds more than the program's words and paths:
// both are folded and cut like the rest.
std::string hintLine(std::string_view text, std::size_t limit);

// Decodes the next code point at `offset` and advances it. Malformed bytes decode
// as U+FFFD, one byte at a time.
char32_t nextCodePoint(std::string_view text, std::size_t& offset);

void appendUtf8(std::string& out, char32_t codePoint);

// The UTF-16 code units of the text (malformed bytes as U+FFFD), and back
// (an unpaired surrogate as U+FFFD).
std::u16string toUtf16(std::string_view text);
std::string fromUtf16(std::u16string_view units);

// True when the text is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// The text as US-ASCII: each code point outside it, and each malformed byte,
// becomes "?".
std::string toUsAscii(std::string_view text);

// The bytes as well-formed UTF-8: each malformed byte becomes U+FFFD.
std::string toValidUtf8(std::string_view bytes);

// The lines of a text, split at every line break: CR LF, LF, CR, VT, FF, U+0085,
// U+2028 and U+2029. The breaks are dropped, and so are empty pieces at the end
// (an empty text gives no lines); empty lines before the last one stay.
std::vector<std::string> splitLines(std::string_view text);

// The value of a hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

// Lower-case hexadecimal digits of the bytes.
std::string toHex(std::string_view bytes);

}  // namespace keldrow::util
