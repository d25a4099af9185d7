#include "util/Text.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <utility>
#include <vector>

#include "support/Command.h"

namespace keldrow::util {
namespace {

TEST(TextTest, Blank) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {" \t\n\r\v\f", true},
        {"\x1c\x1d\x1e\x1f", true},
        {"\u2003\u2028\u2029\u3000", true},
        {"\u00a0", false},  // non-breaking spaces are not white space
        {"\u2007", false},
        {"\u202f", false},
        {" a ", false},
        {"\xff", false},
    };
    for (const auto& [text, blank] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isBlank(text), blank);
    }
}

TEST(TextTest, TrimRemovesEverythingUpToSpace) {
    EXPECT_EQ(trim("\x01\t a b \x1f\r\n"), "a b");
    EXPECT_EQ(trim("\u2003a\u2003"), "\u2003a\u2003");  // only U+0020 and below
    EXPECT_EQ(trim("   "), "");
}

TEST(TextTest, CaseMappingIgnoresTheUserLocale) {
    // A Turkish locale would map I to a dotless i; the root locale does not.
    EXPECT_EQ(toLowerCase("TITLE"), "title");
    EXPECT_EQ(toLowerCase("ÄÖÜ"), "äöü");
    EXPECT_EQ(toUpperCase("straße"), "STRASSE");
    EXPECT_EQ(toUpperCase("ab:cd"), "AB:CD");
}

TEST(TextTest, Utf16Lengths) {
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("é"), 1u);
    EXPECT_EQ(utf16Length("😀"), 2u);
    EXPECT_EQ(utf16Prefix("a😀b", 2), "a");
    EXPECT_EQ(utf16Prefix("a😀b", 3), "a😀");
    EXPECT_EQ(utf16Prefix("abc", 10), "abc");
}

TEST(TextTest, UsAsciiReplacesEachCodePointOutsideIt) {
    EXPECT_EQ(toUsAscii("plain\r\n"), "plain\r\n");
    EXPECT_EQ(toUsAscii("café 😀"), "caf? ?");
    EXPECT_EQ(toUsAscii("a\xff\xfe"
                        "b"),
              "a??b");
}

TEST(TextTest, CutsAndCollapses) {
    EXPECT_EQ(cutToUtf16("abc", 3, "..."), "abc");
    EXPECT_EQ(cutToUtf16("abcd", 3, "..."), "abc...");
    EXPECT_EQ(cutToUtf16("a😀b", 2, "…"), "a…");
    const auto isDash = [](char c) { return c == '-'; };
    EXPECT_EQ(collapseRuns("--a---b-", isDash), " a b ");
}

TEST(TextTest, Hex) {
    EXPECT_EQ(toHex(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
}  // namespace keldrow::util

namespace keldrow::util {
namespace {

TEST(TextTest, SplitLinesBreaksAtEveryLineBreakAndDropsTrailingEmptyPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n\n", {}},
        {"a", {"a"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"a\r\n\r\nb\n", {"a", "", "b"}},
        {"\na", {"", "a"}},
        {"a\vb\fc\u0085d\u2028e\u2029f", {"a", "b", "c", "d", "e", "f"}},
        {"a\n\r", {"a"}},
        {"é\u00A0x\r\n", {"é\u00A0x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitLines(c.text), c.lines);
    }
}

TEST(TextTest, ToValidUtf8ReplacesEachMalformedByte) {
    EXPECT_EQ(toValidUtf8("plain é"), "plain é");
    EXPECT_EQ(toValidUtf8("\xff\xfe"
                          "a\xc3"),
              "\uFFFD\uFFFD"
              "a\uFFFD");
}

TEST(TextTest, ShellWordsAreBareOrQuotedAndReadBackByBashAsTheSameBytes) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/srv/leaf-1_a.b:c=d@e%f+g,h", "/srv/leaf-1_a.b:c=d@e%f+g,h"},
        {"", "''"},
        {"my leaf's $HOME", "'my leaf'\\''s $HOME'"},
        {"'", "\\'"},
        {"a\nb", "'a'$'\\n''b'"},
        {"\t\r\x1b[2J", "$'\\t\\r\\x1b''[2J'"},
        {"del\x7f", "'del'$'\\x7f'"},
        {"c1\u009b1m", "'c1'$'\\xc2\\x9b''1m'"},
        {"bad\xff\xc3", "'bad'$'\\xff\\xc3'"},
        {"caf\u00e9 \uFFFD `x` !$(y) *", "'caf\u00e9 \uFFFD `x` !$(y) *'"},
        {"~user", "'~user'"},
    };
    for (const auto& [text, word] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(shellWord(text), word);
        // The shell gives the program exactly these bytes as one argument.
        const auto printed = keldrow::testing::runCommand({"/bin/bash", "-c", "printf '%s\\0' " + word});
        EXPECT_EQ(printed.exitCode, 0) << printed.err;
        EXPECT_EQ(printed.out, text + std::string(1, '\0'));
        // Nothing in it for a terminal to act on.
        EXPECT_EQ(foldControls(word), word);
    }
}

// The program's Unicode tables are generated from ICU at build time; these check
// them, and the code that reads them, against ICU itself.
std::string icuLower(std::string_view text) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    std::string out;
    value.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string icuUpper(std::string_view text) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    std::string out;
    value.toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string utf8(char32_t c) {
    std::string out;
    appendUtf8(out, c);
    return out;
}

TEST(TextTest, EveryCodePointMapsAsIcuMapsIt) {
    int mismatches = 0;
    for (char32_t c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        const auto icu = static_cast<UChar32>(c);
        const std::string text = utf8(c);
        const bool whitespace = u_isWhitespace(icu) != 0;
        const char32_t next = c + 1;
        const auto upper = [](char32_t x) { return u_toupper(static_cast<UChar32>(x)); };
        const bool sameAsNext = upper(c) == upper(next) || u_tolower(upper(c)) == u_tolower(upper(next));
        if (isWhitespace(c) != whitespace || toLowerCase(text) != icuLower(text) ||
            toUpperCase(text) != icuUpper(text) ||
            !equalsIgnoreCase(text, utf8(static_cast<char32_t>(u_toupper(icu)))) ||
            !equalsIgnoreCase(text, utf8(static_cast<char32_t>(u_tolower(icu)))) ||
            (next < 0xD800 && equalsIgnoreCase(text, utf8(next)) != sameAsNext)) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
            ++mismatches;
        }
    }
}

TEST(TextTest, CaseMappingInContextAsIcuDoes) {
    const std::vector<std::string> texts = {"ΣΑΣ",
                                            "ΑΣ",
                                            "Σ",
                                            "ΑΣ.",
                                            "Α'Σ",
                                            "ΑΣ'Β",
                                            "Α\u0301Σ",
                                            "ΣΑ",
                                            "A Σ B",
                                            "ΑΣ\u0345",
                                            "ΑΣ\u0345Β",
                                            "ὈΔΥΣΣΕΎΣ",
                                            "ΑΣ1",
                                            "ΑΣΣ",
                                            "İstanbul",
                                            "ǅemal",
                                            "ﬁne ﬀ ŉ ǰ",
                                            "ᾳ ῼ ΐ",
                                            "Ä\xff\xe2\x82Σ",
                                            "\xc3Ä",
                                            "\xf0\x9f\x98",
                                            "\xed\xa0\x80Σ",
                                            "𐐨𐐀 Straße",
                                            "ΑΣ\xc3",
                                            "ΑΣ\u200dΒ",
                                            "Ǉ ǈ ǉ",
                                            "ΆΣ ΈΣ"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(toLowerCase(text), icuLower(text));
        EXPECT_EQ(toUpperCase(text), icuUpper(text));
    }
}

}  // namespace
}  // namespace keldrow::util
