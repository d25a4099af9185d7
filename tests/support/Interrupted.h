#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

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
