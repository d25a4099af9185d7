/*
 * Pins down, character by character, what the command line prints: status lines, titles, padded
 * rows, next-step hints, error traces and spinner frames. Printing tests go through a fixture
 * whose fake console collects standard output and standard error, and whose interactive_,
 * terminal_ and term_ fields decide whether emoji and frames appear. Functions that just turn text
 * into text are called directly, without that fixture. Many tests run a table of cases through a
 * loop, clearing the console between cases where output is compared whole. Lengths are counted in
 * UTF-16 units, so an emoji outside the basic plane counts as two in limits and underlines.
 */
#include "cli/console/CliUx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/FakeConsole.h"
#include "util/Errors.h"

namespace keldrow::cli::console {
namespace {

using testing::ConsoleCapture;

// The variation selector U+FE0F is part of the prefix and must match too. Expected lines put two
// spaces after the pen, but one after the other symbols.
const std::string pen = "\U0001F58A\uFE0F";
const std::string check = "\u2705";
const std::string warning = "\u26A0\uFE0F";
const std::string cross = "\u274C";

// GoogleTest builds a new fixture object for each test, so flags and output set in one test do not
// reach the next.
class CliUxTest : public ::testing::Test {
  protected:
    // Waits until standard output holds `text` (a frame the spinner thread draws).
    void awaitOutput(std::string_view text) {
        // The limit is generous so that a loaded machine does not fail the test; a normal run
        // leaves the loop as soon as the text shows up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (capture.console.out().find(text) == std::string::npos) {
            // ASSERT_LT returns from this helper alone. When the helper is called inside a
            // spinner's work, that work carries on after a timeout and the test is merely marked
            // as failed.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "no " << text << " in " << capture.console.out();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    ConsoleCapture capture;
};

TEST_F(CliUxTest, StatusLinesCarryTheirPrefixesWithEmoji) {
    capture.withEmoji();
    CliUx::info("x");
    CliUx::success("done");
    CliUx::warn("careful");
    CliUx::error("broken");
    CliUx::next("run it");
    // Of these five calls, error alone writes to standard error. The doubled line break after
    // "careful" is the blank line that next puts before its own text.
    EXPECT_EQ(capture.console.out(),
              pen + "  x\n" + check + " done\n" + warning + " careful\n\n" + pen + "  Next: run it\n");
    EXPECT_EQ(capture.console.err(), cross + " broken\n");
}

TEST_F(CliUxTest, EmojiAreRemovedWithoutConsoleOrForDumbTerminal) {
    struct Case {
        std::string name;
        bool interactive;
        std::optional<std::string> term;
        bool emoji;
    };
    // An unset TERM counts as capable, and "dumb" is matched without regard to case, as "DuMb"
    // shows. Without an interactive console a capable TERM does not bring the emoji back.
    const std::vector<Case> cases = {
        {"console, TERM unset", true, std::nullopt, true},
        {"console, xterm", true, "xterm", true},
        {"console, dumb", true, "dumb", false},
        {"console, DUMB", true, "DuMb", false},
        {"no console", false, "xterm", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.console.clear();
        capture.console.interactive_ = c.interactive;
        capture.console.term_ = c.term;
        EXPECT_EQ(CliUx::supportsEmoji(CliStream::OUT), c.emoji);
        CliUx::info("\U0001F510 Signing in");
        CliUx::warn("w");
        CliUx::success("s");
        CliUx::warnRow("pin", "abc");
        // Without emoji, both the prefix and the emoji that opens the caller's own text go,
        // together with the blanks after them, so "Signing in" starts in the first column. In the
        // warnRow line the label column stays as it is and just the symbol before the value is
        // dropped.
        const std::string expected = c.emoji ? pen + "  \U0001F510 Signing in\n" + warning + " w\n" + check +
                                                   " s\n" + "  Pin:                     " + warning + " abc\n"
                                             : "Signing in\nw\ns\n  Pin:                     abc\n";
        EXPECT_EQ(capture.console.out(), expected);
    }
}

TEST(CliUxTextTest, TerminalTextDropsEmojiAndTheBlanksAfterThem) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Joiners and variation selectors between leading emoji go with them, so two keys joined by
    // U+200D leave an empty string. Of the blanks that follow, space, tab and the ideographic
    // space U+3000 are dropped, but the no-break space U+00A0 stays.
    const std::vector<Case> cases = {
        {"\u26A0\uFE0F Root retired", "Root retired"},
        {"\U0001F510\u200D\U0001F511", ""},
        // Only what opens the line is decoration; the rest is printed exactly.
        {"a \u2705", "a \u2705"},
        {"a \u2705  b", "a \u2705  b"},
        {"\U0001F4A1\U0001F6A9 ATTENTION: keep \u2b06 \u2603", "ATTENTION: keep \u2b06 \u2603"},
        {"\U0001F58A\uFE0F  Next: Run `keldrow cert artifact --out-dir '/c/\u231a'`",
         "Next: Run `keldrow cert artifact --out-dir '/c/\u231a'`"},
        {"\u2705 Saved in /c/\u2605 keys/\u0915\u094d\u200d\u0937\ufe0f \U0001F389",
         "Saved in /c/\u2605 keys/\u0915\u094d\u200d\u0937\ufe0f \U0001F389"},
        {"\u2705\u00A0b", "\u00A0b"},
        {"\u2705\u3000b", "b"},
        {"\u2705\tb", "b"},
        {"plain text", "plain text"},
        {"\u2B50\U0001FAFF\u2300x", "x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CliUx::terminalText(c.text, false), c.expected);
        // With emoji allowed the text must come back unchanged, including its leading symbols and
        // blanks.
        EXPECT_EQ(CliUx::terminalText(c.text, true), c.text);
    }
}

TEST_F(CliUxTest, SectionUnderlinesThePrintedTitle) {
    struct Case {
        std::string title;
        bool emoji;
        std::string expected;
    };
    // The underline is measured on the title after emoji removal. "Stored connections" has 18
    // units; with the pushpin kept, two units for the symbol and one for the space make 21. An
    // empty title still gets one dash.
    const std::vector<Case> cases = {
        {"Root CA", false, "Root CA\n-------\n"},
        {"", false, "\n-\n"},
        {"\U0001F4CC Stored connections", false, "Stored connections\n" + std::string(18, '-') + "\n"},
        {"\U0001F4CC Stored connections", true,
         "\U0001F4CC Stored connections\n" + std::string(21, '-') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        capture.console.clear();
        capture.console.interactive_ = c.emoji;
        CliUx::section(c.title);
        EXPECT_EQ(capture.console.out(), c.expected);
    }
}

TEST_F(CliUxTest, RowsPadTheLabelToTwentyFourUnits) {
    struct Case {
        std::string key;
        std::optional<std::string_view> value;
        std::string expected;
    };
    // The label and its colon fill 24 units, then one separating space follows: "Correlation ID:"
    // is 15 units, so 9 of padding and the separator give 10 spaces. A label that fills or exceeds
    // the column keeps just the separator. The accented key shows that units are counted, not
    // bytes: its label with colon is 4 units but 6 bytes, and it gets 20 of padding.
    const std::vector<Case> cases = {
        {"correlationId", "", "  Correlation ID:          <none>\n"},
        {"correlationId", std::nullopt, "  Correlation ID:          <none>\n"},
        {"status", "ACTIVE", "  Status:                  ACTIVE\n"},
        {"tls.pinnedCertificateSha256", "AB", "  TLS (Pinned Certificate SHA-256): AB\n"},
        {"aaaaaaaaaaaaaaaaaaaaaaa", "v", "  Aaaaaaaaaaaaaaaaaaaaaaa: v\n"},
        {"notAfter", "2024-03-05T14:07:09Z", "  Not After:               5 March 2024, 14:07 UTC\n"},
        {"\u00e9t\u00e9", "x", "  \u00c9t\u00e9:" + std::string(20, ' ') + " x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        capture.console.clear();
        CliUx::row(c.key, c.value);
        EXPECT_EQ(capture.console.out(), c.expected);
    }
    capture.console.clear();
    // Where emoji are supported, a symbol at the start of a row's value is kept.
    capture.withEmoji();
    CliUx::row("note", "\u26A0\uFE0F kept");
    EXPECT_EQ(capture.console.out(), "  Note:                    \u26A0\uFE0F kept\n");
}

TEST(CliUxTextTest, DisplayLabelsAndSegments) {
    struct Case {
        std::string key;
        std::string expected;
    };
    // The part before the first dot is the head, and the remaining parts share one pair of
    // parentheses; the empty part after a trailing dot is dropped. Words split at case changes,
    // and a run of capitals gives its last letter to the next word, so "CAName" becomes "CA Name".
    // A capital after a digit also starts a word: "x1Y" becomes "X1 Y". Repeated underscores and
    // hyphens act as one break.
    const std::vector<Case> cases = {
        {"subjectDn", "Subject DN"},
        {"keyAlgorithm", "Key Algorithm"},
        {"a.b.c", "A (B C)"},
        {"   ", "<none>"},
        {"tls.pinnedCertificateSha256", "TLS (Pinned Certificate SHA-256)"},
        {"CAName", "CA Name"},
        {"sha256Value", "SHA-256 Value"},
        {" fingerprint.human ", "Fingerprint (Human)"},
        {"a.b.", "A (B)"},
        {"PENDING_ACTIVATION", "Pending Activation"},
        {"trust__store--mode", "Trust Store Mode"},
        {"HTTPStatus", "HTTP Status"},
        {"keldrowApiURL", "Keldrow API URL"},
        {"x1Y", "X1 Y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(CliUx::displayLabel(c.key), c.expected);
    }
}

TEST(CliUxTextTest, HumanStatusAndWords) {
    struct Case {
        std::optional<std::string_view> value;
        std::string expected;
    };
    // An all-capital word is lowered after its first letter, so "TOFU" becomes "Tofu", while
    // "sha256" keeps its special spelling. Case mapping also covers letters outside ASCII, as the
    // accented word shows.
    const std::vector<Case> cases = {
        {"ACTIVE", "Active"},
        {"TOFU", "Tofu"},
        {" ", "<none>"},
        {std::nullopt, "<none>"},
        {"sha256", "SHA-256"},
        {"TRUST_STORE", "Trust Store"},
        {"pinnedCertificate", "Pinned Certificate"},
        {"role_auditor", "Role Auditor"},
        {"jwt", "Jwt"},
        {"\u00e9TAT", "\u00c9tat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value.value_or("<null>")));
        EXPECT_EQ(CliUx::humanStatus(c.value), c.expected);
    }
}

TEST(CliUxTextTest, HumanRoleNamesBuiltInRoles) {
    // Built-in codes match after trimming and without regard to case. Another code falls back to
    // its words, giving "Role Auditor" just as humanStatus does.
    const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
        {"role_admin", "Administrator"}, {" ROLE_ADMIN ", "Administrator"}, {"role_operator", "Operator"},
        {"role_viewer", "Viewer"},       {"role_auditor", "Role Auditor"},  {std::nullopt, "<none>"},
    };
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(std::string(code.value_or("<null>")));
        EXPECT_EQ(CliUx::humanRole(code), expected);
    }
}

TEST(CliUxTextTest, DisplayValuesOfDatesAndInstants) {
    struct Case {
        std::optional<std::string_view> value;
        std::string expected;
    };
    // A value is rewritten only if the whole of it is a real date, or an instant with an offset;
    // 30 February, hour 25, a missing offset or trailing text leave it as text, with control
    // characters folded. Offsets are converted to UTC, which can move the date: 23:30 at -02:00 is
    // 01:30 the next day, and 00:30 at +01:00 on 1 January falls in the previous year. Seconds are
    // dropped, not rounded, so 14:07:59.999 stays 14:07.
    const std::vector<Case> cases = {
        {"2024-03-05", "5 March 2024"},
        {"2024-02-29", "29 February 2024"},
        {"2023-02-29", "2023-02-29"},
        {"2024-02-30", "2024-02-30"},
        {"2024-13-01", "2024-13-01"},
        {"2024-03-05T14:07:09Z", "5 March 2024, 14:07 UTC"},
        {"2024-03-05t14:07:09z", "5 March 2024, 14:07 UTC"},
        {"2024-03-05T14:07:59.999Z", "5 March 2024, 14:07 UTC"},
        {"2024-03-05T23:30:00-02:00", "6 March 2024, 01:30 UTC"},
        {"2024-01-01T00:30+01:00", "31 December 2023, 23:30 UTC"},
        {"2024-03-05T14:07:09", "2024-03-05T14:07:09"},
        {"2024-03-05T25:07:09Z", "2024-03-05T25:07:09Z"},
        {"2024-03-05T14:07:09Z\nmore", "2024-03-05T14:07:09Z more"},
        {"2024-03-05\x1b[2J", "2024-03-05 [2J"},
        {"\x1b", "<none>"},
        {"2024-03-05 extra", "2024-03-05 extra"},
        {"0099-01-01", "1 January 0099"},
        {"", "<none>"},
        {std::nullopt, "<none>"},
        {"  ", "<none>"},
        {"42", "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value.value_or("<null>")));
        EXPECT_EQ(CliUx::displayValue(c.value), c.expected);
    }
}

// Repeats a whole piece, which std::string's count constructor cannot do for a multi-byte
// character such as an emoji.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(CliUxTextTest, SafeLineCleansOutsideText) {
    // A pair must not be split by the cut at 512 units. After 511 letters the emoji would end at
    // 513, so it is left out whole. With one letter and then pairs, 255 pairs reach 511 and the
    // next would pass the limit, so 255 remain.
    const std::string emoji = "\U0001F600";  // two UTF-16 units
    // The mark is added after the cut and is not counted in the 512 units.
    const std::string ellipsis = "\u2026";
    struct Case {
        std::string name;
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    // Some literals are split because a hex escape swallows all hex digits after it: "\x7fb" would
    // be read as one escape. The text with a NUL passes its length, since it would otherwise end
    // at the NUL. Folding comes before measuring: 300 letters, 200 line breaks and 300 letters
    // become 601 units, so the cut keeps 300, one space and 211.
    const std::vector<Case> cases = {
        {"CR LF and tab are one run", "a\r\n\tb", "a b"},
        {"escape sequence", "evil-aud\x1b[8Dkeldrow-cli", "evil-aud [8Dkeldrow-cli"},
        {"every C0 control", "a" + repeated("\x01\x07\x08\x1f", 3) + "b", "a b"},
        {"NUL inside", std::string("a\0b", 3), "a b"},
        {"DEL",
         "a\x7f\x7f"
         "b",
         "a b"},
        {"C1 CSI and NEL", "a\u009B31m\u0085b", "a 31m b"},
        {"C1 at both ends", "\u0080\u009Fa\u009F", "a"},
        {"a mixed run is one space", "a\x1b\u009B\x7f\nb", "a b"},
        {"NBSP is no control", "a\u00A0b", "a\u00A0b"},
        {"first after C1", "a\u00A0\u00FFb", "a\u00A0\u00FFb"},
        {"trimmed", "  \x01 a \x7f", "a"},
        {"lone 8-bit CSI byte",
         "a\x9b"
         "31mb",
         "a\uFFFD31mb"},
        {"cut UTF-8 sequence", "a\xe2\x82", "a\uFFFD"},
        {"only controls", "\x1b\u009B\x7f", "fallback"},
        {"blank", "\n\n", "fallback"},
        {"absent", std::nullopt, "fallback"},
        {"unicode blank", "\u3000", "fallback"},
        {"512 units stay", std::string(512, 'a'), std::string(512, 'a')},
        {"513 units are cut", std::string(513, 'a'), std::string(512, 'a') + ellipsis},
        {"600 units are cut", std::string(600, 'a'), std::string(512, 'a') + ellipsis},
        {"a pair ending at 512 stays", std::string(510, 'a') + emoji, std::string(510, 'a') + emoji},
        {"a pair across the cut goes whole", std::string(511, 'a') + emoji + "b",
         std::string(511, 'a') + ellipsis},
        {"pairs only", "a" + repeated(emoji, 300), "a" + repeated(emoji, 255) + ellipsis},
        {"cut after folding", std::string(300, 'a') + repeated("\r\n", 200) + std::string(300, 'b'),
         std::string(300, 'a') + " " + std::string(211, 'b') + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CliUx::safeLine(c.text, "fallback"), c.expected);
    }
    // With no fallback, text that has nothing left yields nullopt instead of an empty string, so a
    // caller can tell the two apart.
    EXPECT_EQ(CliUx::safeLine("   ", std::nullopt), std::nullopt);
    EXPECT_EQ(CliUx::safeLine("\x1b", std::nullopt), std::nullopt);
    // A cut text passes the rule again unchanged.
    const auto cut = CliUx::safeLine(std::string(600, 'a'), std::nullopt);
    // The cut text is 513 units long, over the limit by its ellipsis alone. Cutting it again would
    // remove that mark and put it back.
    EXPECT_EQ(CliUx::safeLine(*cut, std::nullopt), cut);
}

TEST_F(CliUxTest, EveryPrintedTextIsMadeSafe) {
    // Mixes an escape sequence, a line break and a C1 control. The run of CR, LF and U+009B
    // becomes one space, which leaves "Eve [31m 2J", 11 units, hence the 11 dashes under the
    // section title.
    const std::string hostile = "Eve\x1b[31m\r\n\u009B2J";
    CliUx::info(hostile);
    CliUx::success(hostile);
    CliUx::warn(hostile);
    CliUx::next(hostile);
    CliUx::section(hostile);
    // The label is filtered as well as the value. Its escape character becomes a space, and the
    // capital after the digit then starts a word, giving "Name [2 J".
    CliUx::row("name\x1b[2J", hostile);
    CliUx::warnRow("displayName", hostile);
    CliUx::error(hostile);
    // The id is filtered separately from the message, so it cannot carry a control sequence into
    // the brackets either.
    CliUx::error(hostile, "id\x1b[8D");
    // Standard output is no terminal here: the spinner prints its finished line alone.
    CliUx::withSpinner(hostile, [] {});
    EXPECT_EQ(capture.console.out(),
              "Eve [31m 2J\nEve [31m 2J\nEve [31m 2J\n\nNext: Eve [31m 2J\nEve [31m 2J\n-----------\n"
              "  Name [2 J:               Eve [31m 2J\n  Display Name:            Eve [31m 2J\n"
              "Eve [31m 2J\n");
    EXPECT_EQ(capture.console.err(), "Eve [31m 2J\nEve [31m 2J [correlationId=id [8D]\n");

    // On a terminal the frames show the same safe label.
    capture.console.clear();
    capture.withPlainTerminal();
    // The work does not return until the three-dot frame is in the output; otherwise it could
    // finish before the frames compared below were drawn.
    CliUx::withSpinner(hostile, [&] { awaitOutput("\r... "); });
    // rfind with position 0 tests for a prefix. Later frames may follow, since their number
    // depends on timing, so just the first three are fixed.
    EXPECT_EQ(capture.console.out().rfind("\r. Eve [31m 2J   \r.. Eve [31m 2J   \r... Eve [31m 2J   ", 0), 0u)
        << capture.console.out();
    EXPECT_TRUE(capture.console.out().ends_with("\r\x1b[2KEve [31m 2J\n")) << capture.console.out();
}

TEST_F(CliUxTest, ANextLineKeepsItsCommandsWholeAndTheWordsAroundThemSafe) {
    // At over 600 characters the path is longer than the 512-unit limit for prose, so a cut inside
    // the command would show in the comparison.
    const std::string directory = "/srv/" + std::string(600, 'd');
    // Quoted words may hold backquotes; escapes stay as they are.
    const std::string command =
        "keldrow cert artifact --out-dir '/a`b'$'\\n\\x1b''c\\'' " + directory + " --name '\\'$'\\'' \\' x";
    // The prose after the command has a limit of its own: " then [2J again " takes 16 units, which
    // leaves 496 of the 600 letters before the ellipsis. The command and the words before it do
    // not use up that allowance.
    CliUx::next("Run `" + command + "` then\x1b[2J\r\nagain " + std::string(600, 'w'));
    CliUx::next("Run `keldrow \x1b[2J` and `an unclosed \x1b[1m command");
    // Text with nothing printable still gives the blank line and the "Next: " label.
    CliUx::next(" \x1b ");
    EXPECT_EQ(capture.console.out(), "\nNext: Run `" + command + "` then [2J again " + std::string(496, 'w') +
                                         "\u2026\n\nNext: Run `keldrow  [2J` and `an unclosed  [1m command\n"
                                         "\nNext: \n");
}

// Only the program's own commands are printed as commands: backquotes in a
// server's text pair nothing, and the text is folded and cut as any other.
TEST_F(CliUxTest, ANextLineShowsNoServerTextAsACommand) {
    const std::string a(3000, 'A');
    const std::string b(3000, 'B');
    // Neither quoted span begins with the program's name, so they and the words around them form
    // one piece of prose. It is cut at 512 units, and the real command after it is still printed
    // whole.
    CliUx::next("Review request `" + a + "` and `" + b + "`, then run `keldrow ca intermediate status`.");
    // The right-to-left override U+202E is replaced by a space even between backquotes; next to
    // the ordinary space it leaves two.
    CliUx::next("Review `keldrow ca \u202estatus` then `keldrow ca status`.");
    // The isolate mark U+2066 becomes a space, so "Review" and two spaces take 8 units and 504
    // letters fit before the cut. The closing mark and "before" fall in the part that is dropped.
    CliUx::next("Review \u2066" + std::string(10000, 'x') + "\u2069 before `keldrow ca status`.");
    const std::string prose = "Review request `" + a;
    EXPECT_EQ(capture.console.out(), "\nNext: " + prose.substr(0, 512) +
                                         "\u2026`keldrow ca intermediate status`.\n"
                                         "\nNext: Review `keldrow ca  status` then `keldrow ca status`.\n"
                                         "\nNext: Review  " +
                                         std::string(504, 'x') + "\u2026`keldrow ca status`.\n");
}

// A path the user gave stands alone in backquotes as one shell word: never
// cut. What only looks so (not a path, not one word as shellWord writes it,
// longer than any command the program prints) is cut as prose.
TEST_F(CliUxTest, ANextLineKeepsAPathAloneInBackquotesWhole) {
    // The apostrophe and the line break force shellWord to quote the path, so the test covers a
    // quoted word and not just a plain one.
    const std::string path = "/srv/" + std::string(600, 'e') + "/it's\nhere";
    const std::string word = util::shellWord(path);
    // substr counts bytes, which equals UTF-16 units here because the texts are plain ASCII. The
    // ellipsis is added without a check, so each text given to it must be longer than the limit.
    const auto cut = [](const std::string& text) { return text.substr(0, CliUx::safeLineLimit) + "\u2026"; };
    // In order: a word that is not a path, two quoted paths in one span, a path in quotes it does
    // not need, then a command and a path over noticeTextLimit. The last is longer than that limit
    // by just its slash.
    const std::vector<std::string> prose{
        "`" + std::string(600, 'r') + "` x",
        "`'/a' '/b" + std::string(600, 'b') + "'` x",
        "`'/" + std::string(600, 'q') + "` x",
        "`keldrow " + std::string(util::noticeTextLimit, 'k') + "`",
        "`/" + std::string(util::noticeTextLimit, 'h') + "`",
    };
    CliUx::next("Run `keldrow cert list` again; `" + word + "` is a file.");
    std::string expected = "\nNext: Run `keldrow cert list` again; `" + word + "` is a file.\n";
    for (const std::string& text : prose) {
        CliUx::next(text);
        expected += "\nNext: " + cut(text) + "\n";
    }
    EXPECT_EQ(capture.console.out(), expected);
}

TEST_F(CliUxTest, ACommandRowIsPrintedWhole) {
    const std::string path = "/srv/" + std::string(600, 'e') + "/a\nb";
    // The label follows the usual column: "Step1:" is 6 units, so 18 of padding and one separator
    // come before the command. The expected value takes its quoting from shellWord, so option must
    // quote its argument the same way.
    CliUx::commandRow("step1",
                      util::PrintedCommand("keldrow ca intermediate sign").option("--manifest", path));
    EXPECT_EQ(capture.console.out(), "  Step1:" + std::string(18, ' ') +
                                         " keldrow ca intermediate sign --manifest " + util::shellWord(path) +
                                         "\n");
}

TEST_F(CliUxTest, AnErrorLineKeepsItsIdAfterACutText) {
    // The 512-unit limit applies to the message alone; the id is appended after the cut, so a long
    // message cannot push it off the line.
    CliUx::error(std::string(600, 'x'), "abc-123");
    EXPECT_EQ(capture.console.err(), std::string(512, 'x') + "\u2026 [correlationId=abc-123]\n");
}

TEST_F(CliUxTest, LinesOfOurOwnKeepTheirBreaksEachLineMadeSafe) {
    capture.withEmoji();
    // One prefix stands before the whole block, not before each line, so the encoded request can
    // be copied as it is. CRLF becomes LF, the empty line inside is kept, and the final line break
    // adds no extra empty line.
    CliUx::infoLines(
        "-----BEGIN CERTIFICATE REQUEST-----\r\nMIIB\x1b]0;x\x07\r\n\r\n-----END CERTIFICATE "
        "REQUEST-----\r\n");
    EXPECT_EQ(capture.console.out(), pen +
                                         "  -----BEGIN CERTIFICATE REQUEST-----\nMIIB ]0;x\n\n"
                                         "-----END CERTIFICATE REQUEST-----\n");
    // No cross is put before these lines although emoji are on. The second line shows two spaces
    // because the one that replaces the control is added to the ordinary space before it.
    CliUx::errorLines("keldrow: Failure: bad\x1b[2J\nCaused by: \u009Bworse");
    EXPECT_EQ(capture.console.err(), "keldrow: Failure: bad [2J\nCaused by:  worse\n");
}

// A failure's message may quote outside text: its line breaks start no line.
TEST_F(CliUxTest, ATraceShowsEachFailureOnOneLine) {
    try {
        try {
            // The message contains a line break followed by a forged cause. Both the break and the
            // direction override must become spaces, or the trace would show a cause that was
            // never thrown.
            throw util::StateError("cannot read /srv/\u202egpj.exe\nCaused by: forged");
        } catch (...) {
            // Must run inside the handler, because std::throw_with_nested attaches the exception
            // being handled at that moment as the cause.
            std::throw_with_nested(util::StateError("start failed"));
        }
    } catch (const std::exception& failure) {
        // The prefix goes before the outermost failure only; each nested one starts its own line
        // with "Caused by: ". The type printed is the one that was thrown, not the wrapper
        // std::throw_with_nested creates.
        CliUx::errorTrace("keldrow: ", failure);
    }
    EXPECT_EQ(capture.console.err(),
              "keldrow: keldrow::util::StateError: start failed\n"
              "Caused by: keldrow::util::StateError: cannot read /srv/ gpj.exe Caused by: "
              "forged\n");
}

TEST_F(CliUxTest, SpinnerDrawsFramesAndPassesTheFailureOn) {
    capture.withPlainTerminal();
    const std::runtime_error failure("work failed");
    try {
        CliUx::withSpinner("Working", [&] {
            // Waiting for the third frame before throwing ensures that the failure comes while the
            // spinner is drawing, so its thread has to be ended on the failure path too.
            awaitOutput("\r... Working   ");
            throw failure;
        });
        // Reached if withSpinner swallowed the exception; without this line the test would pass in
        // that case.
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "work failed");
    }
    const std::string out = capture.console.out();
    EXPECT_EQ(out.rfind("\r. Working   \r.. Working   \r... Working   ", 0), 0u) << out;
    // The whole line is erased before the finished line: no end of a longer frame stays.
    EXPECT_TRUE(out.ends_with("   \r\x1b[2KWorking\n")) << out;
    // The spinner passes the exception on without reporting it, so a caller that prints the
    // failure does not show it twice.
    EXPECT_EQ(capture.console.err(), "");
}

TEST_F(CliUxTest, ASpinnerDrawsOnlyOnATerminalThatCanEraseTheLine) {
    struct Case {
        std::string name;
        bool terminal;
        std::optional<std::string> term;
        bool frames;
    };
    // Drawing depends on terminal_ and on TERM. As with emoji, an unset TERM is accepted and
    // "dumb" is matched in any case.
    const std::vector<Case> cases = {
        {"a file or a pipe", false, "xterm", false},
        {"a terminal", true, "xterm", true},
        {"a terminal, TERM unset", true, std::nullopt, true},
        {"a dumb terminal", true, "Dumb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.console.clear();
        capture.console.terminal_ = c.terminal;
        capture.console.term_ = c.term;
        EXPECT_EQ(CliUx::drawsFrames(), c.frames);
        // Work long enough for frames: two where they belong, and time for a
        // spinner that should not draw to show itself.
        CliUx::withSpinner("Loading", [&] {
            if (c.frames) {
                awaitOutput("\r.. Loading   ");
            } else {
                std::this_thread::sleep_for(CliUx::Spinner::frameInterval * 2);
            }
        });
        const std::string out = capture.console.out();
        if (c.frames) {
            EXPECT_TRUE(out.ends_with("\r\x1b[2KLoading\n")) << out;
        } else {
            // Comparing the whole output, not just its end, makes a single stray frame or erase
            // sequence fail the case.
            EXPECT_EQ(out, "Loading\n");
        }
    }
}

TEST_F(CliUxTest, SpinnerReturnsTheWorkValueAndAlwaysFinishes) {
    capture.withEmoji();
    // The work returns at once, so there may be no frame at all. The test therefore checks just
    // the end of the output, where the erase sequence and the finished line are expected either
    // way.
    EXPECT_EQ(CliUx::withSpinner("Quick", [] { return 42; }), 42);
    const std::string out = capture.console.out();
    EXPECT_TRUE(out.ends_with("\r\x1b[2K" + check + " Quick\n")) << out;
    // Any frame drawn is an emoji frame.
    EXPECT_EQ(out.find("\r. "), std::string::npos);

    capture.console.clear();
    bool ran = false;
    // Work that returns nothing must compile and run as well as work with a value, so a change to
    // the template has to keep both forms.
    CliUx::withSpinner("Nothing back", [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(capture.console.out().ends_with(check + " Nothing back\n"));
}

}  // namespace
}  // namespace keldrow::cli::console
