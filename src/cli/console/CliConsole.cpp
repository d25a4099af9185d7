/*
 * Sends output to the process streams through a replaceable console. `processConsole` reads an
 * atomic pointer that starts at the standard console and that `ScopedConsole` swaps and later
 * restores.
 */
#include "cli/console/CliConsole.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace keldrow::cli::console {

namespace {

StandardConsole standardConsole;
std::atomic<CliConsole*> current{&standardConsole};

// One lock per stream, shared by all `StandardConsole` objects, so output and error do not wait
// for each other.
std::mutex& streamMutex(CliStream stream) {
    static std::mutex out;
    static std::mutex err;
    return stream == CliStream::OUT ? out : err;
}

}  // namespace

void StandardConsole::write(CliStream stream, std::string_view text) {
    std::FILE* file = stream == CliStream::OUT ? stdout : stderr;
    // Held over both write and flush, so a text leaves whole.
    const std::lock_guard lock(streamMutex(stream));
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}

bool StandardConsole::interactive() const {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

bool StandardConsole::terminal(CliStream stream) const {
    return ::isatty(stream == CliStream::OUT ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

std::optional<std::string> StandardConsole::term() const {
    const char* value = std::getenv("TERM");
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

CliConsole& processConsole() {
    return *current.load();
}

// The console is not owned and must outlive the guard. Nested guards must end in reverse order, or
// an older pointer is put back too early.
ScopedConsole::ScopedConsole(CliConsole& console) : previous_(current.exchange(&console)) {}

ScopedConsole::~ScopedConsole() {
    current.store(previous_);
}

}  // namespace keldrow::cli::console
