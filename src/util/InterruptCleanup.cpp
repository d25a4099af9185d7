#include "util/InterruptCleanup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/Errors.h"
#include "util/FileOperations.h"
#include "util/Text.h"

namespace keldrow::util {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::array<int, 3> handledSignals = {SIGHUP, SIGINT, SIGTERM};
constexpr std::chrono::milliseconds terminationGrace{1000};
constexpr std::chrono::milliseconds pollPause{10};
// A directory the run is still writing into may need another pass; the run
// stops at its next registration step, so a few passes always suffice.
constexpr int removalPasses = 50;

enum class Kind { REMOVE, END, MOVE, RESTORE };

struct Entry {
    std::uint64_t id = 0;
    Kind kind = Kind::REMOVE;
    std::filesystem::path path;  // what is removed, or what is moved
    std::filesystem::path to;
    pid_t processGroup = 0;
    int terminal = -1;
    termios settings{};
};

struct State {
    // Recursive, so that a thread holding a Deferral can register.
    std::recursive_mutex mutex;
    std::vector<Entry> entries;
    std::uint64_t nextId = 1;
    std::atomic<bool> handling{false};
    std::atomic<bool> interrupted{false};
    sigset_t handled{};
};

// Never destroyed: a clean-up may run while the process's static objects are
// being destroyed at its exit.
State& state() {
    static State* const instance = new State();
    return *instance;
}

std::uint64_t add(Entry entry) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    entry.id = s.nextId++;
    s.entries.push_back(std::move(entry));
    return s.entries.back().id;
}

// One line on standard error; path texts are the user's and may hold anything.
void notice(std::string_view text) {
    const std::string line = foldControls(text) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool isPresent(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

void endProcessGroups(const std::vector<Entry>& entries) {
    std::vector<pid_t> groups;
    for (const Entry& entry : entries) {
        if (entry.kind == Kind::END) {
            groups.push_back(entry.processGroup);
            ::kill(-entry.processGroup, SIGTERM);
            ::kill(-entry.processGroup, SIGCONT);  // a stopped process acts on SIGTERM only once continued
        }
    }
    const auto deadline = SteadyClock::now() + terminationGrace;
    while (!groups.empty()) {
        std::erase_if(groups, [](pid_t group) {
            // Our own children of the group would stay as zombies, and so keep
            // the group alive, until reaped.
            while (::waitpid(-group, nullptr, WNOHANG) > 0) {
            }
            return ::kill(-group, 0) != 0 && errno == ESRCH;
        });
        if (groups.empty() || SteadyClock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(pollPause);
    }
    for (const pid_t group : groups) {
        ::kill(-group, SIGKILL);
    }
}

// The files kept where they are because their move failed.
std::set<std::filesystem::path> finishMoves(const std::vector<Entry>& entries) {
    std::set<std::filesystem::path> kept;
    const FileOperations& files = FileOperations::posix();
    for (const Entry& entry : entries) {
        if (entry.kind != Kind::MOVE || !isPresent(entry.path)) {
            continue;
        }
        try {
            files.moveNoReplace(entry.path, entry.to);
            try {
                files.syncDirectory(entry.to.parent_path().empty() ? "." : entry.to.parent_path());
            } catch (const std::system_error&) {
                // In place; only its lasting a crash is unsure.
            }
            continue;
        } catch (const std::system_error&) {
        }
        if (!isPresent(entry.path)) {
            continue;  // the run itself moved it meanwhile
        }
        kept.insert(entry.path);
        notice("keldrow: ATTENTION: interrupted before " + entry.to.string() +
               " was in place; the file could not be moved there and is kept as " + entry.path.string());
    }
    return kept;
}

bool removeTree(const std::filesystem::path& path) {
    for (int pass = 0; pass < removalPasses; ++pass) {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (!isPresent(path)) {
            return true;
        }
        // Only a tree that changed under the walk is worth another pass.
        if (error && error != std::errc::directory_not_empty &&
            error != std::errc::no_such_file_or_directory) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void removePaths(const std::vector<Entry>& entries, const std::set<std::filesystem::path>& kept) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->kind == Kind::REMOVE && kept.count(it->path) == 0 && !removeTree(it->path)) {
            notice("keldrow: ATTENTION: interrupted; could not remove " + it->path.string() +
                   "; remove it yourself");
        }
    }
}

void restoreTerminals(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        if (entry.kind == Kind::RESTORE) {
            ::tcsetattr(entry.terminal, TCSAFLUSH, &entry.settings);
        }
    }
}

[[noreturn]] void endBy(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

[[noreturn]] void cleanUp(int signal) {
    State& s = state();
    // Held until the process ends: every registration step and Deferral of the
    // run waits from here on.
    s.mutex.lock();
    // A copy: finishing a move of a seam staging file takes that file's own
    // registration back.
    const std::vector<Entry> entries = s.entries;
    endProcessGroups(entries);
    const auto kept = finishMoves(entries);
    removePaths(entries, kept);
    restoreTerminals(entries);
    endBy(signal);
}

void handleSignals(sigset_t signals) {
    char name[] = "keldrow-signals";
    ::pthread_setname_np(::pthread_self(), name);
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    state().interrupted.store(true);
    cleanUp(signal);
}

}  // namespace

InterruptCleanup::Registration::Registration(Registration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

InterruptCleanup::Registration& InterruptCleanup::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

InterruptCleanup::Registration::~Registration() {
    release();
}

void InterruptCleanup::Registration::release() noexcept {
    if (id_ == 0) {
        return;
    }
    State& s = state();
    const std::lock_guard lock(s.mutex);
    std::erase_if(s.entries, [id = id_](const Entry& entry) { return entry.id == id; });
    id_ = 0;
}

InterruptCleanup::Deferral::Deferral() {
    state().mutex.lock();
}

InterruptCleanup::Deferral::~Deferral() {
    state().mutex.unlock();
}

void InterruptCleanup::install() {
    State& s = state();
    if (s.handling.load()) {
        return;
    }
    sigemptyset(&s.handled);
    bool any = false;
    for (const int signal : handledSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&s.handled, signal);
        any = true;
    }
    if (!any) {
        return;
    }
    ::pthread_sigmask(SIG_BLOCK, &s.handled, nullptr);
    // The handling thread starts with every signal blocked: it runs no handler
    // meant for others, and a terminal change from a background process group
    // is not stopped by SIGTTOU.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
        std::thread([signals = s.handled] { handleSignals(signals); }).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        // Without the thread the signals keep their default action.
        ::pthread_sigmask(SIG_UNBLOCK, &s.handled, nullptr);
        return;
    }
    s.handling.store(true);
}

InterruptCleanup::Registration InterruptCleanup::removeOnInterrupt(const std::filesystem::path& path) {
    Entry entry;
    entry.kind = Kind::REMOVE;
    entry.path = path;
    return Registration(add(std::move(entry)));
}

InterruptCleanup::Registration InterruptCleanup::endOnInterrupt(pid_t processGroup) {
    // kill(-1) would reach every process of the user, kill(-0) this one's group.
    if (processGroup <= 1) {
        throw ArgumentError("A process group to end must be a child's own group");
    }
    Entry entry;
    entry.kind = Kind::END;
    entry.processGroup = processGroup;
    return Registration(add(std::move(entry)));
}

InterruptCleanup::Registration InterruptCleanup::moveOnInterrupt(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to) {
    Entry entry;
    entry.kind = Kind::MOVE;
    entry.path = from;
    entry.to = to;
    return Registration(add(std::move(entry)));
}

InterruptCleanup::Registration InterruptCleanup::restoreOnInterrupt(int terminal, const termios& settings) {
    Entry entry;
    entry.kind = Kind::RESTORE;
    entry.terminal = terminal;
    entry.settings = settings;
    return Registration(add(std::move(entry)));
}

InterruptCleanup::Deferral InterruptCleanup::defer() {
    return Deferral();
}

void InterruptCleanup::awaitCleanup() {
    State& s = state();
    if (!s.handling.load()) {
        return;
    }
    // A signal not yet taken by the handling thread counts as well: it will be.
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    bool coming = s.interrupted.load();
    for (const int signal : handledSignals) {
        coming = coming || (sigismember(&s.handled, signal) == 1 && sigismember(&pending, signal) == 1);
    }
    if (!coming) {
        return;
    }
    for (;;) {
        ::pause();
    }
}

}  // namespace keldrow::util
