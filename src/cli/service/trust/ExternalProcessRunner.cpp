#include "cli/service/trust/ExternalProcessRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "util/Errors.h"
#include "util/InterruptCleanup.h"
#include "util/Text.h"

extern char** environ;

namespace keldrow::cli::service::trust {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds captureJoinLimit{1000};
constexpr std::chrono::milliseconds terminationGrace{1000};

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;

    // Both ends close on exec, so that a child started meanwhile from another
    // thread does not inherit them; the spawn's dup2 clears it on the copies.
    static Pipe open() {
        int fds[2];
#ifdef __linux__
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
#else
        if (::pipe(fds) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
        return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
    }
};

// A file without a name, for a tool's output: writes to it never fail for
// want of a reader, and it goes with its last descriptor. Closed on exec like
// the pipes; the spawn's dup2 clears that on the child's copies.
FileDescriptor anonymousFile(const char* name) {
#ifdef __linux__
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "memfd_create");
    }
    return FileDescriptor(fd);
#else
    (void)name;
    std::string path = (std::filesystem::temp_directory_path() / "keldrow-output-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "mkstemp");
    }
    ::unlink(path.c_str());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return FileDescriptor(fd);
#endif
}

// What a tool wrote to an anonymous file, from its start.
std::string contentOf(const FileDescriptor& file) {
    std::string bytes;
    char chunk[65536];
    for (off_t at = 0;;) {
        const ssize_t count = ::pread(file.get(), chunk, sizeof chunk, at);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
        at += count;
    }
    return util::toValidUtf8(bytes);
}

// The bytes one capture thread has read so far. The thread holds a reference,
// so a grandchild that keeps the pipe open after the run has returned writes
// into a live buffer, never into freed memory.
struct CaptureBuffer {
    std::mutex mutex;
    std::condition_variable finished;
    std::string bytes;
    bool done = false;
};

// Copies the pipe into the buffer until end of stream; a read error ends the
// copy silently, keeping what was read. The pipe is closed in every case.
void streamCapture(int fd, const std::shared_ptr<CaptureBuffer>& buffer) {
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        const std::lock_guard lock(buffer->mutex);
        buffer->bytes.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(fd);
    const std::lock_guard lock(buffer->mutex);
    buffer->done = true;
    buffer->finished.notify_all();
}

class Capture {
  public:
    Capture(FileDescriptor pipe, const char* threadName) : buffer_(std::make_shared<CaptureBuffer>()) {
        const int fd = pipe.get();
        thread_ = std::thread([fd, buffer = buffer_, threadName] {
            // The kernel keeps 15 bytes of a name; a longer one is refused whole.
            char shortName[16] = {};
            std::strncpy(shortName, threadName, sizeof shortName - 1);
#ifdef __APPLE__
            ::pthread_setname_np(shortName);
#else
            ::pthread_setname_np(::pthread_self(), shortName);
#endif
            streamCapture(fd, buffer);
        });
        pipe.release();
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() {
        if (thread_.joinable()) {
            thread_.detach();
        }
    }

    // Waits up to a second for end of stream. A thread still reading then (a
    // grandchild holds the pipe) is left to finish on its own.
    void join() {
        std::unique_lock lock(buffer_->mutex);
        const bool done = buffer_->finished.wait_for(lock, captureJoinLimit, [&] { return buffer_->done; });
        lock.unlock();
        if (done) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    std::string text() const {
        const std::lock_guard lock(buffer_->mutex);
        return util::toValidUtf8(buffer_->bytes);
    }

  private:
    std::shared_ptr<CaptureBuffer> buffer_;
    std::thread thread_;
};

void validate(const std::vector<std::string>& arguments) {
    const bool invalid =
        arguments.empty() || std::any_of(arguments.begin(), arguments.end(), [](const auto& a) {
            // A NUL byte would silently cut the argument short.
            return util::isBlank(a) || a.find('\0') != std::string::npos;
        });
    if (invalid) {
        throw util::ArgumentError("Process arguments are required");
    }
}

std::vector<char*> argumentPointers(const std::vector<std::string>& arguments) {
    std::vector<char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// This program's environment with the given variables set on top.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (overrides.find(name) == overrides.end()) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos) {
            throw util::ArgumentError("Process environment variable is invalid");
        }
        entries.push_back(name + "=" + value);
    }
    return entries;
}

class SpawnSettings {
  public:
    explicit SpawnSettings(bool ownProcessGroup) {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
        // The child starts with every signal at its default and none blocked,
        // whatever this program ignores or blocks for itself; a signal that the
        // program was started with ignored (nohup) stays ignored in it as well.
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
            if (util::InterruptCleanup::ignoredAtStart(signal)) {
                sigdelset(&all, signal);
            }
        }
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        if (ownProcessGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attributes_, 0);
        }
        posix_spawnattr_setflags(&attributes_, flags);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }

    void redirect(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }

    pid_t spawn(const std::vector<std::string>& arguments, char* const* environment) {
        std::vector<char*> argv = argumentPointers(arguments);
        pid_t pid = 0;
        const int error = ::posix_spawnp(&pid, argv[0], &actions_, &attributes_, argv.data(), environment);
        if (error != 0) {
            try {
                throw std::system_error(error, std::generic_category(), arguments.front());
            } catch (const std::system_error&) {
                throw util::CausedStateError("Unable to start external process: " + arguments.front(),
                                             std::current_exception());
            }
        }
        return pid;
    }

  private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

// Whether the child has exited, without reaping it: while it stays a zombie its
// process id, and so its process group id, cannot be reused.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == pid;
        }
        if (errno != EINTR) {
            return true;
        }
    }
}

bool waitForExit(pid_t pid, Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    while (!hasExited(pid)) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// The processes below `root` at this moment, from the parent links in /proc.
// Where /proc is missing the list is empty and the process group has to do.
std::vector<pid_t> descendantsOf(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const std::string name = entry->d_name;
            if (name.empty() ||
                !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            std::ifstream stat("/proc/" + name + "/stat");
            std::string line;
            if (!std::getline(stat, line)) {
                continue;
            }
            // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            char state = 0;
            long parent = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2) {
                children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(std::stol(name)));
            }
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    std::set<pid_t> seen{root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [begin, end] = children.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            if (seen.insert(it->second).second) {
                found.push_back(it->second);
                pending.push_back(it->second);
            }
        }
    }
    return found;
}

void signalTree(pid_t child, bool ownProcessGroup, int signal) {
    for (const pid_t descendant : descendantsOf(child)) {
        ::kill(descendant, signal);
        if (signal == SIGTERM) {
            ::kill(descendant, SIGCONT);  // a stopped process acts on SIGTERM only once continued
        }
    }
    if (ownProcessGroup) {
        ::kill(-child, signal);
        if (signal == SIGTERM) {
            ::kill(-child, SIGCONT);
        }
    }
    ::kill(child, signal);
    if (signal == SIGTERM) {
        ::kill(child, SIGCONT);
    }
}

// Ends the child and everything below it: a normal termination first, then
// after a second of grace a forcible one. The caller reaps the child. In its
// own process group, whatever is left of the group is killed even when the
// child itself gave way, since a descendant that ignores the termination would
// otherwise outlive the run. Never raises.
void terminate(pid_t child, bool ownProcessGroup) {
    signalTree(child, ownProcessGroup, SIGTERM);
    const bool exited = waitForExit(child, Clock::now() + terminationGrace);
    if (!exited) {
        signalTree(child, ownProcessGroup, SIGKILL);
    } else if (ownProcessGroup) {
        ::kill(-child, SIGKILL);
    }
}

// Reaps the child, which an interrupt of the run ends until then: the
// registration goes first, while the unreaped child still keeps its id, and so
// its group's, from being reused.
int reapEnding(pid_t child, util::InterruptCleanup::Registration& ending) {
    ending.release();
    return reap(child);
}

long wholeSeconds(std::chrono::nanoseconds timeout) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

}  // namespace

void ExternalProcessRunner::ProcessResult::requireSuccess(const std::vector<std::string>& arguments) const {
    if (exitCode_ == 0) {
        return;
    }
    const std::string& detail = util::isBlank(stderrText_) ? stdoutText_ : stderrText_;
    const std::string program = arguments.empty() ? std::string() : arguments.front();
    const std::string suffix = util::isBlank(detail) ? std::string() : ": " + util::trim(detail);
    throw util::StateError("External process failed (exit " + std::to_string(exitCode_) + "): " + program +
                           suffix);
}

ProcessTimeoutError ExternalProcessRunner::timedOut(const std::vector<std::string>& arguments) const {
    return ProcessTimeoutError("External process timed out after " + std::to_string(wholeSeconds(timeout_)) +
                               " seconds: " + arguments.front());
}

ExternalProcessRunner::ExternalProcessRunner(std::chrono::nanoseconds timeout) : timeout_(timeout) {
    if (timeout_ <= std::chrono::nanoseconds::zero()) {
        throw util::ArgumentError("Process timeout must be positive");
    }
}

ExternalProcessRunner::ProcessResult ExternalProcessRunner::run(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) const {
    return runCaptured(arguments, environment, Output::PIPES);
}

ExternalProcessRunner::ProcessResult ExternalProcessRunner::runChange(
    const std::vector<std::string>& arguments) const {
    return runCaptured(arguments, {}, Output::FILES);
}

ExternalProcessRunner::ProcessResult ExternalProcessRunner::runCaptured(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
    Output capture) const {
    validate(arguments);
    const std::vector<std::string> environmentEntries = childEnvironment(environment);
    std::vector<char*> environmentPointers = argumentPointers(environmentEntries);

    Pipe input;
    Pipe output;
    Pipe errors;
    FileDescriptor outputFile;
    FileDescriptor errorsFile;
    try {
        input = Pipe::open();
        if (capture == Output::PIPES) {
            output = Pipe::open();
            errors = Pipe::open();
        } else {
            outputFile = anonymousFile(stdoutThreadName);
            errorsFile = anonymousFile(stderrThreadName);
        }
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to start external process: " + arguments.front(),
                                     std::current_exception());
    }
    SpawnSettings settings(true);
    settings.redirect(input.read.get(), STDIN_FILENO);
    settings.redirect(capture == Output::PIPES ? output.write.get() : outputFile.get(), STDOUT_FILENO);
    settings.redirect(capture == Output::PIPES ? errors.write.get() : errorsFile.get(), STDERR_FILENO);
    const auto deadline = Clock::now() + timeout_;
    pid_t child = 0;
    util::InterruptCleanup::Registration ending;
    {
        // Started and registered in one step, so that an interrupt of the run
        // never leaves the tool and what it started behind.
        const auto hold = util::InterruptCleanup::defer();
        child = settings.spawn(arguments, environmentPointers.data());
        ending = util::InterruptCleanup::endOnInterrupt(child);
    }

    // Only the child keeps the write ends; closing ours of its input gives it an
    // immediate end of file.
    input = Pipe{};
    output.write.reset();
    errors.write.reset();

    if (capture == Output::FILES) {
        if (!waitForExit(child, deadline)) {
            terminate(child, true);
            reapEnding(child, ending);
            throw timedOut(arguments);
        }
        const int exitCode = reapEnding(child, ending);
        return ProcessResult(exitCode, contentOf(outputFile), contentOf(errorsFile));
    }

    std::optional<Capture> stdoutCapture;
    std::optional<Capture> stderrCapture;
    try {
        stdoutCapture.emplace(std::move(output.read), stdoutThreadName);
        stderrCapture.emplace(std::move(errors.read), stderrThreadName);
    } catch (...) {
        terminate(child, true);
        reapEnding(child, ending);
        throw;
    }

    if (!waitForExit(child, deadline)) {
        terminate(child, true);
        reapEnding(child, ending);
        stdoutCapture->join();
        stderrCapture->join();
        throw timedOut(arguments);
    }
    stdoutCapture->join();
    stderrCapture->join();
    const int exitCode = reapEnding(child, ending);
    return ProcessResult(exitCode, stdoutCapture->text(), stderrCapture->text());
}

ExternalProcessRunner::ProcessResult ExternalProcessRunner::runInteractive(
    const std::vector<std::string>& arguments) const {
    validate(arguments);
    SpawnSettings settings(false);
    const auto deadline = Clock::now() + timeout_;
    pid_t child = 0;
    util::InterruptCleanup::Registration ending;
    {
        // In the terminal's process group, so a signal sent to this program
        // alone must be passed on, or the tool would outlive the run.
        const auto hold = util::InterruptCleanup::defer();
        child = settings.spawn(arguments, environ);
        ending = util::InterruptCleanup::passOnInterrupt(child);
    }
    if (!waitForExit(child, deadline)) {
        terminate(child, false);
        reapEnding(child, ending);
        throw ProcessTimeoutError("Interactive external process timed out after " +
                               std::to_string(wholeSeconds(timeout_)) + " seconds: " + arguments.front());
    }
    return ProcessResult(reapEnding(child, ending), "", "");
}

}  // namespace keldrow::cli::service::trust
