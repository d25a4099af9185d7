#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldrow::cli::console {

enum class CliStream { OUT, ERR };

// The console the program prints to. Each write goes out whole (never interleaved
// with another thread's write on the same stream) and is flushed; a write that
// fails is not reported.
class CliConsole {
  public:
    virtual ~CliConsole() = default;
    virtual void write(CliStream stream, std::string_view text) = 0;
    // True when the process has an interactive console (standard input and
    // output are both terminals).
    virtual bool interactive() const = 0;
    // True when the stream goes to a terminal (not a file or a pipe).
    virtual bool terminal(CliStream stream) const = 0;
    // The TERM environment variable, or nothing when unset.
    virtual std::optional<std::string> term() const = 0;
};

// Standard output and standard error of the process.
class StandardConsole final : public CliConsole {
  public:
    void write(CliStream stream, std::string_view text) override;
    bool interactive() const override;
    bool terminal(CliStream stream) const override;
    std::optional<std::string> term() const override;
};

// The console that printing goes to: the standard one unless a test put another
// in place.
CliConsole& processConsole();

// Puts `console` in place of the process console for the guard's lifetime.
class ScopedConsole {
  public:
    explicit ScopedConsole(CliConsole& console);
    ~ScopedConsole();
    ScopedConsole(const ScopedConsole&) = delete;
    ScopedConsole& operator=(const ScopedConsole&) = delete;

  private:
    CliConsole* previous_;
};

}  // namespace keldrow::cli::console
