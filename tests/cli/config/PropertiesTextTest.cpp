/*
 * Feeds short property texts to parseProperties and compares the whole resulting map, so a
 * missing, extra or altered entry fails the case.
 */
#include "cli/config/PropertiesText.h"

#include <gtest/gtest.h>

namespace keldrow::cli::config {
namespace {

struct PropertiesCase {
    std::string name;
    std::string text;
    std::map<std::string, std::string, std::less<>> expected;
};

TEST(PropertiesTextTest, ReadsKeyValueEntries) {
    const std::vector<PropertiesCase> cases = {
        {"separators", "a=1\nb: 2\nc 3\nd\t=\t4\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"comments and blanks", "# a=1\n  ! b=2\n\n   \nc=3", {{"c", "3"}}},
        {"line ends", "a=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"continuation", "a=one \\\n    two\nb=x", {{"a", "one two"}, {"b", "x"}}},
        {"escaped backslash ends no line", "a=c:\\\\\nb=2", {{"a", "c:\\"}, {"b", "2"}}},
        {"comment never continues", "# note \\\na=1", {{"a", "1"}}},
        {"escapes", "a=x\\ty\\nz\\=\\q", {{"a", "x\ty\nz=q"}}},
        {"escaped separator in key", "my\\ key\\=x=v", {{"my key=x", "v"}}},
        {"unicode escape and pair", "a=\\u00e9\\ud83d\\ude00", {{"a", "\xc3\xa9\xf0\x9f\x98\x80"}}},
        {"malformed unicode escape", "a=\\u12", {{"a", "u12"}}},
        {"utf-8 kept", "a=\xc3\xa9t\xc3\xa9", {{"a", "\xc3\xa9t\xc3\xa9"}}},
        {"key only", "flag\n", {{"flag", ""}}},
        {"value keeps inner and trailing spaces", "a = x y  ", {{"a", "x y  "}}},
        {"later entry wins", "a=1\na=2", {{"a", "2"}}},
        {"second separator is value", "a==b", {{"a", "=b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseProperties(c.text), c.expected);
    }
}

}  // namespace
}  // namespace keldrow::cli::config
