#include "cli/console/CliInput.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include "util/InterruptCleanup.h"
#include "util/Text.h"

namespace keldrow::cli::console {

namespace {

TerminalInput terminalInput;
std::atomic<CliInput*> current{&terminalInput};

// Malformed UTF-8 becomes U+FFFD.
std::string decoded(const std::string& bytes) {
    if (util::isValidUtf8(bytes)) {
        return bytes;
    }
    std::string out;
    out.reserve(bytes.size() * 3);  // one growth at most: a secret leaves no copy behind
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        util::appendUtf8(out, util::nextCodePoint(bytes, offset));
    }
    return out;
}

// The terminal whose echo is off, for the signal handlers that put it back. In
// the program the four signals never reach a handler: the interrupt clean-up
// takes them and puts the settings back itself; the handlers serve where no
// clean-up thread runs. A signal that is ignored gets no handler: it stays
// ignored, and the echo stays off until the prompt ends.
volatile sig_atomic_t echoFd = -1;
termios savedTerminal{};
constexpr std::array<int, 4> restoringSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::array<struct sigaction, restoringSignals.size()> previousActions{};
std::array<bool, restoringSignals.size()> handling{};

bool isIgnored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

void restoreEchoAndResignal(int signal) {
    if (echoFd >= 0) {
        ::tcsetattr(echoFd, TCSAFLUSH, &savedTerminal);
    }
    for (std::size_t i = 0; i < restoringSignals.size(); ++i) {
        if (restoringSignals[i] == signal) {
            ::sigaction(signal, &previousActions[i], nullptr);
        }
    }
    // Delivered once this handler returns, with the disposition the process had.
    ::raise(signal);
}

// Echo off on `fd` for the guard's life; back on at the end of the scope or when a
// terminating signal arrives first.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd, &savedTerminal) != 0) {
            throw std::system_error(errno, std::generic_category(), "Unable to read the terminal settings");
        }
        restoreOnInterrupt_ = util::InterruptCleanup::restoreOnInterrupt(fd, savedTerminal);
        struct sigaction action {};
        action.sa_handler = restoreEchoAndResignal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < restoringSignals.size(); ++i) {
            handling[i] = ::sigaction(restoringSignals[i], nullptr, &previousActions[i]) == 0 &&
                          !isIgnored(previousActions[i]) &&
                          ::sigaction(restoringSignals[i], &action, nullptr) == 0;
        }
        echoFd = fd;
        termios hidden = savedTerminal;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        if (::tcsetattr(fd, TCSAFLUSH, &hidden) != 0) {
            const int error = errno;
            restore();
            throw std::system_error(error, std::generic_category(), "Unable to turn terminal echo off");
        }
    }
    ~EchoOff() { restore(); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    void restore() {
        ::tcsetattr(fd_, TCSAFLUSH, &savedTerminal);
        echoFd = -1;
        for (std::size_t i = 0; i < restoringSignals.size(); ++i) {
            if (handling[i]) {
                ::sigaction(restoringSignals[i], &previousActions[i], nullptr);
                handling[i] = false;
            }
        }
    }
    int fd_;
    util::InterruptCleanup::Registration restoreOnInterrupt_;
};

class TerminalDevice {
  public:
    TerminalDevice() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "Unable to open the console");
        }
    }
    ~TerminalDevice() { ::close(fd_); }
    TerminalDevice(const TerminalDevice&) = delete;
    TerminalDevice& operator=(const TerminalDevice&) = delete;

    int fd() const { return fd_; }

    void write(std::string_view text) const {
        while (!text.empty()) {
            const ssize_t written = ::write(fd_, text.data(), text.size());
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                throw std::system_error(errno, std::generic_category(), "Unable to write to the console");
            }
            text.remove_prefix(static_cast<std::size_t>(written));
        }
    }

  private:
    int fd_;
};

// Appends without leaving copies of the secret behind in released memory.
void appendWiping(std::string& buffer, char c) {
    if (buffer.size() == buffer.capacity()) {
        std::string larger;
        larger.reserve(buffer.capacity() * 2 + 64);
        larger.append(buffer);
        util::wipe(buffer);
        buffer.swap(larger);
    }
    buffer.push_back(c);
}

}  // namespace

std::optional<std::string> TerminalInput::readLine() {
    std::string line;
    bool any = false;
    while (true) {
        const int c = std::getc(stdin);
        if (c == EOF) {
            if (std::ferror(stdin)) {
                const int error = errno;
                std::clearerr(stdin);
                throw std::system_error(error, std::generic_category(), "Unable to read standard input");
            }
            if (!any) {
                return std::nullopt;
            }
            break;
        }
        any = true;
        if (c == '\n') {
            break;
        }
        if (c == '\r') {
            const int after = std::getc(stdin);
            if (after != '\n' && after != EOF) {
                std::ungetc(after, stdin);
            }
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    return decoded(line);
}

bool TerminalInput::hasConsole() const {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

std::optional<util::SecretString> TerminalInput::readHidden(std::string_view prompt) {
    const TerminalDevice terminal;
    std::string secret;
    secret.reserve(256);
    bool any = false;
    {
        // Echo goes off before the prompt shows, so nothing typed after it echoes.
        const EchoOff echoOff(terminal.fd());
        terminal.write(prompt);
        while (true) {
            char c = 0;
            const ssize_t got = ::read(terminal.fd(), &c, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                const int error = errno;
                util::wipe(secret);
                throw std::system_error(error, std::generic_category(), "Unable to read from the console");
            }
            if (got == 0) {
                break;
            }
            any = true;
            if (c == '\n' || c == '\r') {
                break;
            }
            appendWiping(secret, c);
        }
    }
    if (!any) {
        return std::nullopt;
    }
    util::SecretString result(decoded(secret));
    util::wipe(secret);
    return result;
}

void TerminalInput::finishHidden() {
    const TerminalDevice terminal;
    terminal.write("\n");
}

CliInput& processInput() {
    return *current.load();
}

ScopedInput::ScopedInput(CliInput& input) : previous_(current.exchange(&input)) {}

ScopedInput::~ScopedInput() {
    current.store(previous_);
}

}  // namespace keldrow::cli::console
