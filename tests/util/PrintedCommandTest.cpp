/*
 * Checks that a command printed for the user to copy means in a shell exactly what the program
 * intended. PrintedCommand builds the text from fixed words and outside values, and bashWords lets
 * a real bash split it again, so quoting is judged by the shell and not by a second
 * implementation.
 */
#include "util/PrintedCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Command.h"
#include "util/Text.h"

namespace keldrow::util {
namespace {

// The words bash hands to the program when the command runs, the program
// replaced by a recorder so that nothing runs; anything else the command would
// run adds words or fails.
std::vector<std::string> bashWords(const std::string& command) {
    // Each argument is written with a NUL after it, a byte no argument can contain, so blanks and
    // line breaks inside a word survive. cat passes its arguments to the recorder, which is why
    // its result also starts with keldrow.
    const auto ran = keldrow::testing::runCommand(
        {"/bin/bash", "-c",
         "keldrow() { printf '%s\\0' \"$FUNCNAME\" \"$@\"; }\ncat() { keldrow \"$@\"; }\n" + command});
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    std::vector<std::string> words;
    // Splits after each NUL, so an empty argument yields an empty word and is not lost.
    for (std::size_t start = 0, end; (end = ran.out.find('\0', start)) != std::string::npos;
         start = end + 1) {
        words.push_back(ran.out.substr(start, end - start));
    }
    return words;
}

TEST(PrintedCommandTest, EveryOutsideWordReadsBackAsOneWordWhateverItHolds) {
    // Substitution, quotes, globbing, control and direction characters, an empty word, a word that
    // looks like an option and bytes that are not UTF-8.
    const std::vector<std::string> outside{
        "next$(touch PWNED) ; echo injected #",
        "/srv/my manifests/m.json",
        "it's `x` $HOME \\ *",
        "a\nb\x1b[2J\r",
        "leaf-\u202egpj.exe",
        "",
        "--name",
        "bad\xff\xc3",
        "plain-word_1.2",
    };
    for (const std::string& value : outside) {
        SCOPED_TRACE(value);
        const PrintedCommand command = PrintedCommand("keldrow ca intermediate activate")
                                           .option("--name", value)
                                           .word(value)
                                           .words("--chain <chain.pem>")
                                           .words("--replace-active");
        EXPECT_EQ(command.text(), "keldrow ca intermediate activate --name " + shellWord(value) + " " +
                                      shellWord(value) + " --chain <chain.pem> --replace-active");
        EXPECT_EQ(command.quoted(), "`" + command.text() + "`");
        // Nothing in it for a terminal to act on, and a hint prints it whole.
        EXPECT_EQ(foldControls(command.text()), command.text());
        // The command is far longer than 16, yet it must not be cut: half a command would be wrong
        // or harmful to paste.
        EXPECT_EQ(hintLine("Run " + command.quoted() + ".", 16), "Run " + command.quoted() + ".");
        // Bash would read the angle brackets as redirections, so the placeholder, 11 characters
        // long, is replaced by a plain word first.
        std::string placeholderFilled = command.text();
        placeholderFilled.replace(placeholderFilled.find("<chain.pem>"), 11, "chain");
        EXPECT_EQ(bashWords(placeholderFilled),
                  (std::vector<std::string>{"keldrow", "ca", "intermediate", "activate", "--name", value,
                                            value, "--chain", "chain", "--replace-active"}));
    }
    EXPECT_EQ(bashWords(PrintedCommand("cat").word("/tmp/it's here").text()),
              (std::vector<std::string>{"keldrow", "/tmp/it's here"}));
}

}  // namespace
}  // namespace keldrow::util
