#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "util/InterruptCleanup.h"

namespace keldrow::testing {

// For the body of a death test (EXPECT_EXIT), after util::InterruptCleanup::install:
// the forked child sends itself the signal and waits, so that only the interrupt
// clean-up can end it.
[[noreturn]] inline void interruptSelf(int signal) {
    ::kill(::getpid(), signal);
    for (;;) {
        ::pause();
    }
}

// Whether a thread of this process has the name the handling thread takes once
// its clean-up has started; waits for that at most a generous while.
inline bool cleanupStartedWithin(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            if (name == "keldrow-cleanup") {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Whether the thread of this process waits in a futex, as one held at the gate
// of a clean-up under way does: the system call it is in, from /proc.
inline bool waitsInFutex(pid_t thread) {
    long call = -1;
    std::ifstream("/proc/self/task/" + std::to_string(thread) + "/syscall") >> call;
    return call == SYS_futex;
}

// For the body of a death test: takes `step` as the run's first file step after
// an interrupt's clean-up has started, and never returns. Another thread holds
// the clean-up off (a Deferral) until the step has returned or has waited at
// the gate for a while, so that a step that goes past the gate takes its
// effect before the clean-up ends the process, whatever the machine's speed.
[[noreturn]] inline void takeFirstStepAfterCleanupStarted(const std::function<void()>& step) {
    util::InterruptCleanup::install();
    const pid_t run = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> holding{false};
    std::atomic<bool> stepping{false};
    std::atomic<bool> returned{false};
    std::thread holder([&] {
        const auto hold = util::InterruptCleanup::defer();
        holding = true;
        while (!stepping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int waiting = 0; !returned && waiting < 20;) {
            waiting = waitsInFutex(run) ? waiting + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (!holding) {
        std::this_thread::yield();
    }
    ::kill(::getpid(), SIGTERM);
    if (!cleanupStartedWithin(std::chrono::seconds(30))) {
        ::_exit(90);
    }
    stepping = true;
    step();
    returned = true;
    holder.join();
    for (;;) {
        ::pause();
    }
}

// While it lives, the processes a dead death-test child leaves behind become
// children of the test process, which can then see how they ended.
class OrphanReaper {
  public:
    OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;

    // The signal that ended the orphan, or 0 when it exited. Until its parent
    // has ended, the orphan is not yet this process's child (waitpid answers
    // ECHILD), so that is waited for too. One that is still running after a
    // generous while is killed and reported as a failure.
    static int endingSignalOf(pid_t pid) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        for (;;) {
            const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            if (reaped == pid) {
                break;
            }
            // A zombie still answers kill(0); only a process reaped elsewhere is gone.
            if (reaped < 0 && (errno != ECHILD || (::kill(pid, 0) != 0 && errno == ESRCH))) {
                ADD_FAILURE() << "process " << pid << " cannot be waited for here";
                return 0;
            }
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "process " << pid << " was left running";
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
};

// Runs `body` in a forked child and gives the signal that ended it (0 when it
// exited). Unlike a death test it has no pipe that a process the child left
// behind could hold open, so such a leftover fails the test instead of hanging it.
inline int signalEndingChild(const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    return OrphanReaper::endingSignalOf(child);
}

}  // namespace keldrow::testing
