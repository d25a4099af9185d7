#include "cli/console/CliInput.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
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
        util::InterruptCleanup::restoreTerminal(echoFd, savedTerminal);
    }
    for (std::size_t i = 0; i < restoringSignals.size(); ++i) {
        if (restoringSignals[i] == signal) {
            ::sigaction(signal, &previousActions[i], nullptr);
        }
    }
    // Delivered once this handler returns, with the disposition the process had.
    ::raise(signal);
}

// Job control at a hidden prompt: Ctrl-Z (SIGTSTP), a read or a terminal change
// from the background (SIGTTIN, SIGTTOU), and a continue after a stop that no
// handler sees (SIGSTOP). Each is only noted here, and wakes the prompt's
// reading through a pipe; the prompt then gives the terminal its settings back,
// really stops (by the same signal, with its default action) and, once
// continued, starts over: echo off again, the prompt shown again. Otherwise a
// shell's `fg` hands back a terminal with echo on and the rest is shown.
constexpr std::array<int, 4> jobControlSignals = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
volatile sig_atomic_t jobControlSignal = 0;
volatile sig_atomic_t jobControlWake = -1;

void noteJobControl(int signal) {
    const int savedErrno = errno;
    // A stop outranks the continue that may come with it.
    if (signal != SIGCONT || jobControlSignal == 0) {
        jobControlSignal = signal;
    }
    if (jobControlWake >= 0) {
        const char byte = 0;
        const ssize_t ignored = ::write(jobControlWake, &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

class JobControlWatch {
  public:
    JobControlWatch() {
        if (::pipe2(pipe_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "Unable to watch the console");
        }
        jobControlSignal = 0;
        jobControlWake = pipe_[1];
        struct sigaction action {};
        action.sa_handler = noteJobControl;
        // No SA_RESTART: a wait on the terminal returns, and the prompt acts.
        sigemptyset(&action.sa_mask);
        for (const int signal : jobControlSignals) {
            sigaddset(&action.sa_mask, signal);
        }
        for (std::size_t i = 0; i < jobControlSignals.size(); ++i) {
            // One ignored at start (a shell without job control) stays ignored.
            watching_[i] = ::sigaction(jobControlSignals[i], nullptr, &previous_[i]) == 0 &&
                           !isIgnored(previous_[i]) &&
                           ::sigaction(jobControlSignals[i], &action, nullptr) == 0;
        }
    }
    ~JobControlWatch() {
        for (std::size_t i = 0; i < jobControlSignals.size(); ++i) {
            if (watching_[i]) {
                ::sigaction(jobControlSignals[i], &previous_[i], nullptr);
            }
        }
        jobControlWake = -1;
        jobControlSignal = 0;
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    JobControlWatch(const JobControlWatch&) = delete;
    JobControlWatch& operator=(const JobControlWatch&) = delete;

    int wakeFd() const { return pipe_[0]; }
    // The signal noted since the watch began, or 0.
    static int noted() { return jobControlSignal; }

  private:
    std::array<int, 2> pipe_{-1, -1};
    std::array<struct sigaction, jobControlSignals.size()> previous_{};
    std::array<bool, jobControlSignals.size()> watching_{};
};

// Echo off on `fd` for the guard's life; back on at the end of the scope or when a
// terminating signal arrives first. From the background the change is refused
// (the terminal sends SIGTTOU): then nothing is changed and `applied` is false.
// `unrestored` carries the settings an earlier guard could not put back (it was
// in the background by then) to the next, which puts those back instead.
class EchoOff {
  public:
    EchoOff(int fd, std::optional<termios>& unrestored) : fd_(fd), unrestored_(unrestored) {
        if (unrestored) {
            savedTerminal = *unrestored;
        } else if (::tcgetattr(fd, &savedTerminal) != 0) {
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
            uninstall();
            if (error == EINTR && JobControlWatch::noted() != 0) {
                return;
            }
            throw std::system_error(error, std::generic_category(), "Unable to turn terminal echo off");
        }
        applied_ = true;
    }
    ~EchoOff() {
        if (applied_) {
            if (util::InterruptCleanup::restoreTerminal(fd_, savedTerminal)) {
                unrestored_.reset();
            } else {
                unrestored_ = savedTerminal;
            }
            uninstall();
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool applied() const { return applied_; }

  private:
    void uninstall() {
        echoFd = -1;
        for (std::size_t i = 0; i < restoringSignals.size(); ++i) {
            if (handling[i]) {
                ::sigaction(restoringSignals[i], &previousActions[i], nullptr);
                handling[i] = false;
            }
        }
    }
    int fd_;
    std::optional<termios>& unrestored_;
    bool applied_ = false;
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

    // False when a job-control signal broke in first (a write from the
    // background); the text may then be cut.
    bool write(std::string_view text) const {
        while (!text.empty()) {
            const ssize_t written = ::write(fd_, text.data(), text.size());
            if (written < 0 && errno == EINTR) {
                if (JobControlWatch::noted() != 0) {
                    return false;
                }
                continue;
            }
            if (written <= 0) {
                throw std::system_error(errno, std::generic_category(), "Unable to write to the console");
            }
            text.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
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

namespace {

// Shows the prompt with echo off and reads the answer into `secret`, up to the
// line's end or the end of input (`any` tells them apart). Returns 0 then, or
// the job-control signal that broke in, with the terminal's settings back.
int readHiddenOnce(const TerminalDevice& terminal, std::string_view prompt, std::optional<termios>& unrestored,
                   std::string& secret, bool& any) {
    // Watched before echo goes off, so that no stop finds it off unseen.
    const JobControlWatch watch;
    // Echo goes off before the prompt shows, so nothing typed after it echoes.
    const EchoOff echoOff(terminal.fd(), unrestored);
    if (!echoOff.applied() || !terminal.write(prompt)) {
        return JobControlWatch::noted();
    }
    while (true) {
        std::array<pollfd, 2> waits{pollfd{terminal.fd(), POLLIN, 0}, pollfd{watch.wakeFd(), POLLIN, 0}};
        const int ready = ::poll(waits.data(), waits.size(), -1);
        if (JobControlWatch::noted() != 0) {
            return JobControlWatch::noted();
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw std::system_error(errno, std::generic_category(), "Unable to read from the console");
        }
        char c = 0;
        const ssize_t got = ::read(terminal.fd(), &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::system_error(errno, std::generic_category(), "Unable to read from the console");
        }
        if (got == 0) {
            return 0;
        }
        any = true;
        if (c == '\n' || c == '\r') {
            return 0;
        }
        appendWiping(secret, c);
    }
}

}  // namespace

std::optional<util::SecretString> TerminalInput::readHidden(std::string_view prompt) {
    const TerminalDevice terminal;
    std::string secret;
    secret.reserve(256);
    bool any = false;
    std::optional<termios> unrestored;
    try {
        while (const int signal = readHiddenOnce(terminal, prompt, unrestored, secret, any)) {
            // What was typed before the stop went with the terminal's flush: the
            // answer starts over.
            util::wipe(secret);
            any = false;
            // A read or change from the background that the shell has brought to
            // the foreground meanwhile needs no stop.
            const bool foreground = ::tcgetpgrp(terminal.fd()) == ::getpgrp();
            if (signal == SIGTSTP || (signal != SIGCONT && !foreground)) {
                // The watch is gone, so this stops the process as the signal
                // would have; it returns once the process is continued. The
                // shell that continues it starts a line of its own.
                ::kill(::getpid(), signal);
            } else if (signal == SIGCONT) {
                // Stopped unseen: the prompt shows again on a line of its own.
                terminal.write("\n");
            }
        }
    } catch (...) {
        util::wipe(secret);
        throw;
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
