#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/Secret.h"

namespace keldrow::cli::console {

// Where typed answers come from: lines of standard input, and hidden lines of the
// console for secrets.
class CliInput {
  public:
    virtual ~CliInput() = default;

    // The next line of standard input without its terminator (LF, CR or CR LF), or
    // nothing at the end of input. Fails with std::system_error on an I/O error.
    virtual std::optional<std::string> readLine() = 0;

    // True when the process has an interactive console for hidden input.
    virtual bool hasConsole() const = 0;

    // Shows `prompt` on the console and reads one line with echo off; nothing at the
    // end of input. Echo is back on when it returns, throws, or the process is
    // ended by a signal meanwhile.
    virtual std::optional<util::SecretString> readHidden(std::string_view prompt) = 0;

    // Ends the line of a hidden answer on the console.
    virtual void finishHidden() = 0;
};

// Standard input and the process's terminal.
class TerminalInput final : public CliInput {
  public:
    std::optional<std::string> readLine() override;
    bool hasConsole() const override;
    std::optional<util::SecretString> readHidden(std::string_view prompt) override;
    void finishHidden() override;
};

// The input that prompts read from: the terminal unless a test put another in place.
CliInput& processInput();

class ScopedInput {
  public:
    explicit ScopedInput(CliInput& input);
    ~ScopedInput();
    ScopedInput(const ScopedInput&) = delete;
    ScopedInput& operator=(const ScopedInput&) = delete;

  private:
    CliInput* previous_;
};

}  // namespace keldrow::cli::console
