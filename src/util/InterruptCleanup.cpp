#include "util/InterruptCleanup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

constexpr std::array<int, 4> handledSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr std::chrono::milliseconds terminationGrace{1000};
constexpr std::chrono::milliseconds pollPause{10};
// The name the handling thread takes once a clean-up has started and no file
// step of the run can begin any more: something to see from outside.
constexpr char cleaningThreadName[] = "keldrow-cleanup";

enum class Kind { REMOVE, END, PASS_ON, MOVE, RESTORE, NOTICE };

struct Entry {
    std::uint64_t id = 0;
    Kind kind = Kind::REMOVE;
    std::filesystem::path path;  // what is removed, or what is moved
    std::filesystem::path to;
    pid_t process = 0;  // a process group (END) or a single process (PASS_ON)
    int terminal = -1;
    termios settings{};
    std::string text;
};

struct State {
    // Guards the entries and the count of steps; never held while waiting for
    // anything but the steps to drain.
    std::mutex mutex;
    std::condition_variable stepsDone;
    std::condition_variable never;
    std::vector<Entry> entries;
    std::uint64_t nextId = 1;
    // Threads inside a Deferral, each counted once however deeply it nests.
    int steps = 0;
    bool cleaning = false;
    std::atomic<bool> handling{false};
    std::atomic<bool> interrupted{false};
    sigset_t handled{};
    sigset_t ignored{};
};

// How deeply this thread nests Deferrals; the clean-up's own thread passes
// every gate.
thread_local int stepDepth = 0;
thread_local bool cleanupThread = false;

// Never destroyed: a clean-up may run while the process's static objects are
// being destroyed at its exit.
State& state() {
    static State* const instance = new State();
    return *instance;
}

void enterStep() {
    if (cleanupThread || stepDepth++ > 0) {
        return;
    }
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (s.cleaning) {
        // The clean-up ends the process; nothing of this thread happens again.
        s.never.wait(lock, [] { return false; });
    }
    ++s.steps;
}

void leaveStep() {
    if (cleanupThread || --stepDepth > 0) {
        return;
    }
    State& s = state();
    const std::lock_guard lock(s.mutex);
    if (--s.steps == 0 && s.cleaning) {
        s.stepsDone.notify_all();
    }
}

std::uint64_t add(Entry entry) {
    const auto step = InterruptCleanup::defer();
    State& s = state();
    const std::lock_guard lock(s.mutex);
    entry.id = s.nextId++;
    s.entries.push_back(std::move(entry));
    return s.entries.back().id;
}

std::uint64_t addProcess(Kind kind, pid_t process, const char* refusal) {
    // kill(-1) would reach every process of the user, kill(-0) this one's group.
    if (process <= 1) {
        throw ArgumentError(refusal);
    }
    Entry entry;
    entry.kind = kind;
    entry.process = process;
    return add(std::move(entry));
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

// Reaps what of our own children has ended, then whether anything is left.
bool gone(const Entry& entry) {
    const pid_t which = entry.kind == Kind::END ? -entry.process : entry.process;
    // Our own children would stay as zombies, and so keep a group alive, until
    // reaped.
    while (::waitpid(which, nullptr, WNOHANG) > 0) {
    }
    return ::kill(which, 0) != 0 && errno == ESRCH;
}

void endProcesses(const std::vector<Entry>& entries, int signal) {
    std::vector<const Entry*> running;
    for (const Entry& entry : entries) {
        if (entry.kind == Kind::END) {
            ::kill(-entry.process, SIGTERM);
            ::kill(-entry.process, SIGCONT);  // a stopped process acts on SIGTERM only once continued
        } else if (entry.kind == Kind::PASS_ON) {
            // As the terminal would have: the tool restores what it changed itself.
            ::kill(entry.process, signal);
            ::kill(entry.process, SIGCONT);
        } else {
            continue;
        }
        running.push_back(&entry);
    }
    const auto deadline = SteadyClock::now() + terminationGrace;
    while (!running.empty()) {
        std::erase_if(running, [](const Entry* entry) { return gone(*entry); });
        if (running.empty() || SteadyClock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(pollPause);
    }
    for (const Entry* entry : running) {
        ::kill(entry->kind == Kind::END ? -entry->process : entry->process, SIGKILL);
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

// The run is stopped at its file steps, so the tree holds still.
bool removeTree(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return !isPresent(path);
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
            InterruptCleanup::restoreTerminal(entry.terminal, entry.settings);
        }
    }
}

void printNotices(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        if (entry.kind == Kind::NOTICE) {
            notice("keldrow: ATTENTION: interrupted. " + entry.text);
        }
    }
}

[[noreturn]] void endBy(int signal) {
    // SIGQUIT's default action would write the memory, secrets and all, to a
    // core file.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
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
    cleanupThread = true;
    std::vector<Entry> entries;
    {
        std::unique_lock lock(s.mutex);
        // From here on every file step and registration of the run waits; those
        // under way end first.
        s.cleaning = true;
        char name[sizeof cleaningThreadName];
        std::copy(std::begin(cleaningThreadName), std::end(cleaningThreadName), name);
        ::pthread_setname_np(::pthread_self(), name);
        s.stepsDone.wait(lock, [&] { return s.steps == 0; });
        // A copy: finishing a move of a seam staging file takes that file's own
        // registration back.
        entries = s.entries;
    }
    endProcesses(entries, signal);
    const auto kept = finishMoves(entries);
    removePaths(entries, kept);
    restoreTerminals(entries);
    printNotices(entries);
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
    // During a clean-up this waits: what it still ends or removes must stay as
    // registered (an unreaped child keeps its process id from reuse).
    const auto step = defer();
    State& s = state();
    const std::lock_guard lock(s.mutex);
    std::erase_if(s.entries, [id = id_](const Entry& entry) { return entry.id == id; });
    id_ = 0;
}

InterruptCleanup::Deferral::Deferral() {
    enterStep();
}

InterruptCleanup::Deferral::~Deferral() {
    if (held_) {
        leaveStep();
    }
}

void InterruptCleanup::install() {
    State& s = state();
    if (s.handling.load()) {
        return;
    }
    sigemptyset(&s.handled);
    sigemptyset(&s.ignored);
    bool any = false;
    for (const int signal : handledSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == SIG_IGN) {
            sigaddset(&s.ignored, signal);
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

bool InterruptCleanup::ignoredAtStart(int signal) {
    return sigismember(&state().ignored, signal) == 1;
}

InterruptCleanup::Registration InterruptCleanup::removeOnInterrupt(const std::filesystem::path& path) {
    Entry entry;
    entry.kind = Kind::REMOVE;
    entry.path = path;
    return Registration(add(std::move(entry)));
}

InterruptCleanup::Registration InterruptCleanup::endOnInterrupt(pid_t processGroup) {
    return Registration(
        addProcess(Kind::END, processGroup, "A process group to end must be a child's own group"));
}

InterruptCleanup::Registration InterruptCleanup::passOnInterrupt(pid_t process) {
    return Registration(
        addProcess(Kind::PASS_ON, process, "A process to pass an interrupt on to must be a child"));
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

bool InterruptCleanup::restoreTerminal(int terminal, const termios& settings) noexcept {
    // TCSAFLUSH alone drops only what the line discipline holds: bytes still on
    // their way to it (typed just before the signal) would reach it after the
    // change and be echoed. TCIFLUSH drops those as well.
    ::tcflush(terminal, TCIFLUSH);
    return ::tcsetattr(terminal, TCSAFLUSH, &settings) == 0;
}

InterruptCleanup::Registration InterruptCleanup::noticeOnInterrupt(std::string text) {
    Entry entry;
    entry.kind = Kind::NOTICE;
    entry.text = hintLine(text, noticeTextLimit);
    return Registration(add(std::move(entry)));
}

void InterruptCleanup::printNotice(std::string_view text) {
    notice(text);
}

InterruptCleanup::Deferral InterruptCleanup::defer() {
    return Deferral();
}

bool InterruptCleanup::interrupted() {
    // Set with `cleaning`, under the same lock: once this says yes, every later
    // step outside the holds under way waits for the clean-up.
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s.cleaning;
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
