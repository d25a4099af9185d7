#pragma once

#include <string>
#include <string_view>

namespace keldrow::util {

// A command shown for the user to run (a row, a Next line, a notice), built word
// by word: the program's own words as they are written, and every word from
// outside (a path, a name or an id a server chose, a URL) one `shellWord`, so
// that bash reads back exactly the words meant, whatever they hold.
//
//     PrintedCommand("keldrow ca intermediate activate").option("--name", name)
//         .words("--intermediate-cert <signed-cert.pem>").text()
class PrintedCommand {
  public:
    // `words`: the program's words the command starts with ("keldrow cert
    // artifact", "cat").
    explicit PrintedCommand(std::string_view words) : text_(words) {}

    // More of the program's own words, as written: an option name, a flag, a
    // placeholder the user fills in ("<new-directory>").
    PrintedCommand& words(std::string_view words);
    // One word from outside.
    PrintedCommand& word(std::string_view value);
    // The program's option name, then its value from outside as one word.
    PrintedCommand& option(std::string_view name, std::string_view value);

    const std::string& text() const { return text_; }
    // The command between backquotes, as a hint names it (`hintLine` prints
    // it whole when it is one of "keldrow ").
    std::string quoted() const { return "`" + text_ + "`"; }

  private:
    std::string text_;
};

}  // namespace keldrow::util
