/*
 * Pins down the text functions in three ways. Tables of fixed examples cover blankness, trimming,
 * UTF-16 lengths, line splitting, folding and quoting. Quoted shell words are also run through a
 * real bash and must come back byte for byte. Character classes and case mappings are compared
 * with ICU, both code point by code point and in whole strings where the neighbours matter.
 */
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

// Empty text counts as blank, and so do the separators 0x1C to 0x1F. A malformed byte is content,
// so it makes the text not blank.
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
    // The tab and the control characters go from both ends, but the spaces between a and b stay.
    EXPECT_EQ(trim("\x01\t a b \x1f\r\n"), "a b");
    EXPECT_EQ(trim("\u2003a\u2003"), "\u2003a\u2003");  // only U+0020 and below
    EXPECT_EQ(trim("   "), "");
}

TEST(TextTest, CaseMappingIgnoresTheUserLocale) {
    // A Turkish locale would map I to a dotless i; the root locale does not.
    EXPECT_EQ(toLowerCase("TITLE"), "title");
    EXPECT_EQ(toLowerCase("ÄÖÜ"), "äöü");
    // One letter becomes two here, so upper-casing cannot be a one-to-one replacement of
    // characters.
    EXPECT_EQ(toUpperCase("straße"), "STRASSE");
    EXPECT_EQ(toUpperCase("ab:cd"), "AB:CD");
}

TEST(TextTest, Utf16Lengths) {
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("é"), 1u);
    EXPECT_EQ(utf16Length("😀"), 2u);
    // The emoji is a surrogate pair, two units. After the a, a limit of 2 leaves room for one
    // unit, so the whole emoji is left out; a limit of 3 takes it in.
    EXPECT_EQ(utf16Prefix("a😀b", 2), "a");
    EXPECT_EQ(utf16Prefix("a😀b", 3), "a😀");
    EXPECT_EQ(utf16Prefix("abc", 10), "abc");
}

TEST(TextTest, UsAsciiReplacesEachCodePointOutsideIt) {
    EXPECT_EQ(toUsAscii("plain\r\n"), "plain\r\n");
    // The two bytes of é give one question mark and the four of the emoji give one too, whereas
    // malformed bytes count singly.
    EXPECT_EQ(toUsAscii("café 😀"), "caf? ?");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(toUsAscii("a\xff\xfe"
                        "b"),
              "a??b");
}

TEST(TextTest, CutsAndCollapses) {
    EXPECT_EQ(cutToUtf16("abc", 3, "..."), "abc");
    // The limit covers only the text that is kept: the three dots come on top, so the result is
    // six units long.
    EXPECT_EQ(cutToUtf16("abcd", 3, "..."), "abc...");
    EXPECT_EQ(cutToUtf16("a😀b", 2, "…"), "a…");
    const auto isDash = [](char c) { return c == '-'; };
    // Each run becomes a single space, at the ends as well, so nothing is trimmed.
    EXPECT_EQ(collapseRuns("--a---b-", isDash), " a b ");
}

TEST(TextTest, Hex) {
    // The length is passed because the first byte is zero; without it the string would be built
    // empty.
    EXPECT_EQ(toHex(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
}  // namespace keldrow::util

namespace keldrow::util {
namespace {

// CR LF is one break, while LF CR is two. Empty pieces at the start and in the middle are kept:
// "a\r\n\r\nb\n" gives a, an empty line and b, and only the empty piece after the last break is
// dropped.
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

// There is one replacement character per bad byte, not per run: the two leading bytes give two.
// The lead byte 0xC3 at the end has no continuation byte and gives one more.
TEST(TextTest, ToValidUtf8ReplacesEachMalformedByte) {
    EXPECT_EQ(toValidUtf8("plain é"), "plain é");
    EXPECT_EQ(toValidUtf8("\xff\xfe"
                          "a\xc3"),
              "\uFFFD\uFFFD"
              "a\uFFFD");
}

// Plain names stay bare, other printable text goes into single quotes, and control, hidden or
// malformed bytes go into $'...' as escapes. Adjacent pieces join into one argument: a, line feed,
// b becomes 'a', $'\n' and 'b' with nothing between them. Empty text needs the pair of quotes, or
// the argument would vanish.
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
        {"leaf-\u202egpj.exe", "'leaf-'$'\\xe2\\x80\\xae''gpj.exe'"},
        {"\u0915\u094d\u200d\u0937", "'\u0915\u094d\u200d\u0937'"},
        {"$", "'$'"},
    };
    for (const auto& [text, word] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(shellWord(text), word);
        // The shell gives the program exactly these bytes as one argument.
        const auto printed = keldrow::testing::runCommand({"/bin/bash", "-c", "printf '%s\\0' " + word});
        EXPECT_EQ(printed.exitCode, 0) << printed.err;
        // printf repeats its format for each argument, so a word that bash split in two would show
        // up as an extra zero byte.
        EXPECT_EQ(printed.out, text + std::string(1, '\0'));
        // Nothing in it for a terminal to act on.
        EXPECT_EQ(foldControls(word), word);
    }
}

// A run of hidden controls becomes one space: in the first case CR LF gives one space, and the
// escape and U+009B give one each. Malformed bytes turn into U+FFFD instead, one for each byte.
TEST(TextTest, FoldingTakesOutEveryHiddenControlButTheJoiners) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a\x1b[2J\r\nb\u009b", "a [2J b "},
        // Overrides, embeddings, isolates and marks reorder what is read:
        // "leaf-<RLO>gpj.exe" reads as "leaf-exe.jpg".
        {"leaf-\u202egpj.exe", "leaf- gpj.exe"},
        {"\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069x", " x"},
        {"a\u200eb\u200fc\u061cd", "a b c d"},
        // Invisible ones that hide a difference or a break.
        {"ad\u200bmin\u2060\u2061\u2064\ufeff\u00ad!", "ad min !"},
        {"\u206a\u206f\U000e0001\U000e0041\U000e007f\U0001d173\ufff9", " "},
        {"line\u2028para\u2029end", "line para end"},
        // The joiners shape letters; the variation selector and emoji stay.
        {"\u0915\u094d\u200d\u0937 \u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",
         "\u0915\u094d\u200d\u0937 \u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645"},
        {"\U0001F468\u200d\U0001F469 \u2764\ufe0f \u231a", "\U0001F468\u200d\U0001F469 \u2764\ufe0f \u231a"},
        {"bad\xff\xc3", "bad\uFFFD\uFFFD"},
    };
    for (const auto& [text, folded] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(foldControls(text), folded);
    }
}

// Every ASCII character alone, twice, and inside a word on either side of a
// letter; the controls, the hidden format characters and malformed bytes; all
// read back by one bash, which must give each word as the bytes it was made of.
TEST(TextTest, EveryCharacterOfAShellWordReadsBackThroughBash) {
    std::vector<std::string> texts;
    // Zero is left out because a shell argument cannot contain it, which also lets it serve as the
    // terminator in the output.
    for (int c = 1; c < 0x80; ++c) {
        const std::string one(1, static_cast<char>(c));
        texts.insert(texts.end(), {one, one + one, "a" + one, one + "a", "a" + one + "b"});
    }
    for (const std::string hidden :
         {"\u202e", "\u202a", "\u2066", "\u2069", "\u200e", "\u200f", "\u061c", "\u200b", "\ufeff", "\u2060",
          "\u00ad", "\u2028", "\U000e0041", "\xff", "\xc3", "\xe2\x80", "\xed\xa0\x80", "\xc0\xaf"}) {
        // The third form puts the hidden bytes between a quote and a dollar sign, so that the
        // change of quoting style happens right beside characters that need quoting themselves.
        texts.insert(texts.end(), {hidden, "x" + hidden + "y", "'" + hidden + "$"});
    }
    // Unquoted, many of these would be expanded or altered by the shell.
    texts.insert(texts.end(), {"leaf-\u202egpj.exe", "\u0915\u094d\u200d\u0937", "\u2764\ufe0f", "$", "$$",
                               "$HOME", "${x}", "$'x'", "$(id)", "\\$", "!!", "*", "~", "a b"});
    std::string script;
    std::string expected;
    for (const std::string& text : texts) {
        const std::string word = shellWord(text);
        // Nothing hidden stands in the printed word; it reads as what it is.
        for (std::size_t offset = 0; offset < word.size();) {
            const std::size_t start = offset;
            const char32_t c = nextCodePoint(word, offset);
            // A replacement character that used up one byte stands for a malformed byte. A genuine
            // U+FFFD takes three bytes in UTF-8 and is allowed.
            EXPECT_FALSE(isHiddenControl(c) || (c == U'\uFFFD' && offset - start == 1))
                << "U+" << std::hex << static_cast<unsigned>(c) << " in " << word;
        }
        // All the words go into one script, so a single bash serves the whole test, and expected
        // grows in the same order.
        script += "printf '%s\\0' " + word + "\n";
        expected += text + std::string(1, '\0');
    }
    const auto printed = keldrow::testing::runCommand({"/bin/bash", "-c", script});
    EXPECT_EQ(printed.exitCode, 0) << printed.err;
    if (printed.out != expected) {
        // Name the first word that bash read otherwise.
        std::size_t at = 0;
        for (const std::string& text : texts) {
            const std::size_t end = printed.out.find('\0', at);
            // Without a terminator end is npos, and substr then simply takes the rest of the
            // output.
            const std::string read = printed.out.substr(at, end - at);
            if (read != text) {
                ADD_FAILURE() << "the word " << shellWord(text) << " of " << toHex(text) << " reads back as "
                              << toHex(read);
                break;
            }
            // Stopping at the size keeps the next substr in range; it then reads an empty string,
            // which differs from every text in the list.
            at = end == std::string::npos ? printed.out.size() : end + 1;
        }
    }
}

// The program's Unicode tables are generated from ICU at build time; these check
// them, and the code that reads them, against ICU itself.
std::string icuLower(std::string_view text) {
    // fromUTF8 turns malformed input into U+FFFD, so the program's own mapping is expected to do
    // the same.
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    std::string out;
    // The root locale keeps the machine's language settings out of the expected value.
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
    // The loop gives up after ten mismatches, so a wrong table does not flood the log.
    for (char32_t c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        const auto icu = static_cast<UChar32>(c);
        const std::string text = utf8(c);
        const bool whitespace = u_isWhitespace(icu) != 0;
        const char32_t next = c + 1;
        const auto upper = [](char32_t x) { return u_toupper(static_cast<UChar32>(x)); };
        // Comparing neighbours also yields pairs that must differ. Upper case alone is not enough:
        // U+0130 and U+0131 have different upper cases, but both of those lower to i, so the two
        // count as equal.
        const bool sameAsNext = upper(c) == upper(next) || u_tolower(upper(c)) == u_tolower(upper(next));
        const auto type = static_cast<UCharCategory>(u_charType(icu));
        // u_iscntrl also accepts format characters, so the ranges narrow it to real controls;
        // otherwise the two joiners, exempted below, would come in through this half.
        const bool hidden =
            (u_iscntrl(icu) != 0 && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) ||
            ((type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) &&
             c != 0x200C && c != 0x200D);
        // Whole strings are compared with ICU's full mappings, but equalsIgnoreCase with its
        // one-to-one ones. The neighbour check stops below 0xD800, so next is never a surrogate or
        // beyond the last code point.
        if (isWhitespace(c) != whitespace || isHiddenControl(c) != hidden ||
            toLowerCase(text) != icuLower(text) || toUpperCase(text) != icuUpper(text) ||
            !equalsIgnoreCase(text, utf8(static_cast<char32_t>(u_toupper(icu)))) ||
            !equalsIgnoreCase(text, utf8(static_cast<char32_t>(u_tolower(icu)))) ||
            (next < 0xD800 && equalsIgnoreCase(text, utf8(next)) != sameAsNext)) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
            ++mismatches;
        }
    }
}

// The lower case of Σ depends on its surroundings: "ΣΑΣ" becomes "σας", with the final form only
// at the end of the word. An apostrophe or joiner is looked through, so in "ΑΣ'Β" the Σ is not
// final. The other texts cover letters that expand, such as ﬁ to FI, title-case letters, and
// malformed bytes beside a letter.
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
