#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "cli/console/CliConsole.h"

namespace keldrow::testing {

// A console that keeps what was written, put in place for the fixture's life.
class FakeConsole final : public cli::console::CliConsole {
  public:
    void write(cli::console::CliStream stream, std::string_view text) override {
        const std::lock_guard lock(mutex_);
        (stream == cli::console::CliStream::OUT ? out_ : err_).append(text);
    }
    bool interactive() const override { return interactive_; }
    bool terminal(cli::console::CliStream) const override { return terminal_; }
    std::optional<std::string> term() const override { return term_; }

    std::string out() const {
        const std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() const {
        const std::lock_guard lock(mutex_);
        return err_;
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        out_.clear();
        err_.clear();
    }

    bool interactive_ = false;
    // Whether both streams go to a terminal; a file when false.
    bool terminal_ = false;
    std::optional<std::string> term_;

  private:
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
};

// The fake console in place of the process console for one test.
struct ConsoleCapture {
    FakeConsole console;
    cli::console::ScopedConsole scope{console};

    // An interactive console with an ordinary TERM: emoji are printed.
    void withEmoji() {
        console.interactive_ = true;
        console.terminal_ = true;
        console.term_ = "xterm-256color";
    }
    // Standard output a terminal without emoji: a spinner draws plain frames.
    void withPlainTerminal() {
        console.terminal_ = true;
        console.term_ = "xterm";
    }
};

}  // namespace keldrow::testing
