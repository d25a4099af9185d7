/*
 * Checks the reader and the value writer for the properties text format. parseProperties is run
 * over separators, comments, escapes and continued lines, with malformed unicode escapes refused,
 * and escapePropertyValue is tied to it by a round trip: what it writes must read back as the same
 * value.
 */
#include "util/Properties.h"

#include <gtest/gtest.h>

#include "util/Errors.h"

namespace keldrow::util {
namespace {

using Entries = std::map<std::string, std::string>;

TEST(PropertiesTest, Parses) {
    struct Case {
        std::string name;
        std::string text;
        Entries entries;
    };
    // Expected results follow from the order of the steps: lines are joined first, then split at
    // the first separator, then unescaped. Thus c=:d gives the value :d, and two backslashes
    // before a line break are one escaped backslash, so the line ends there. The pair D83D DE00
    // combines to the four-byte character U+1F600, while D83D alone becomes the replacement
    // character U+FFFD.
    const std::vector<Case> cases = {
        {"written form",
         "#comment\n#Sun Dec 20 01:17:54 UTC 2026\naudience=a\nissuer=b\n",
         {{"audience", "a"}, {"issuer", "b"}}},
        {"CR LF and lone CR", "a=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"separators and blanks around them",
         "a = 1\nb:2\nc 3\n  d\t=\t4\ne=\nf",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", ""}, {"f", ""}}},
        {"only the first separator counts", "a==b\nc=:d", {{"a", "=b"}, {"c", ":d"}}},
        {"comments and blank lines", "  # x=1\n! y=2\n\n   \n\tz=3", {{"z", "3"}}},
        {"a later key wins", "k=1\nk=2", {{"k", "2"}}},
        {"escapes", "k=\\t\\n\\r\\f\\=\\:\\#\\!\\\\\\ x", {{"k", "\t\n\r\f=:#!\\ x"}}},
        {"escaped separator in a key", "a\\=b=c\na\\ b c", {{"a=b", "c"}, {"a b", "c"}}},
        {"unicode escapes",
         "k=\\u00e9\\u20AC\\uD83D\\uDE00",
         {{"k", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}}},
        {"a lone surrogate", "k=\\uD83Dx", {{"k", "\xef\xbf\xbdx"}}},
        {"UTF-8 as itself", "k=\xc3\xa9", {{"k", "\xc3\xa9"}}},
        {"continuation drops the next line's leading blanks", "k=a\\\n   b\\\n\tc", {{"k", "abc"}}},
        {"continuation is not a comment", "k=a\\\n  #b", {{"k", "a#b"}}},
        {"an even number of backslashes ends the line", "k=a\\\\\nj=b", {{"k", "a\\"}, {"j", "b"}}},
        {"a comment does not continue", "#a\\\nk=v", {{"k", "v"}}},
        {"continuation into an empty line ends it", "k=a\\\n\nj=b", {{"k", "a"}, {"j", "b"}}},
        {"continuation at the end of the text", "k=a\\", {{"k", "a"}}},
        {"trailing blanks are kept", "k=a  ", {{"k", "a  "}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseProperties(c.text), c.entries);
    }
}

TEST(PropertiesTest, RefusesAMalformedUnicodeEscape) {
    // Too few digits, a digit that is not hexadecimal, and the same fault in a key instead of a
    // value.
    for (const std::string text : {"k=\\u12", "k=\\u12G4", "\\uzzzz=v"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseProperties(text), ArgumentError);
    }
}

TEST(PropertiesTest, EscapesValuesSoTheyReadBack) {
    // A blank needs its backslash at the start of the value, where the reader would skip it; the
    // one after the comma stays bare. UTF-8 passes through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://issuer.example:8443/realms/a", "https\\://issuer.example\\:8443/realms/a"},
        {" leading space only", "\\ leading space only"},
        {"a=b#c!d\\e", "a\\=b\\#c\\!d\\\\e"},
        {"\t\n\r\f", "\\t\\n\\r\\f"},
        {"keldrow-cli, keldrow-api", "keldrow-cli, keldrow-api"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& [value, escaped] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(escapePropertyValue(value), escaped);
        // The round trip is what counts: the escaped form may differ from the value, the parsed
        // one may not.
        EXPECT_EQ(parseProperties("k=" + escaped + "\n"), (Entries{{"k", value}}));
    }
}

}  // namespace
}  // namespace keldrow::util
