#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <random>
#include <thread>

namespace keldrow::testing {

// Kills a process that keeps rewriting a file at random moments and checks what
// a crash leaves behind. A child runs `write(round)` for rounds 1, 2, ... until
// it is killed with SIGKILL after a random delay of up to `maxDelay`; after each
// kill `check()` runs in the test process and must find the old content or the
// new, never a torn one. Returns how many children were killed mid-loop; a child
// whose write failed is reported as a test failure.
inline int killWhileWriting(int kills, const std::function<void(std::uint64_t round)>& write,
                            const std::function<void()>& check,
                            std::chrono::microseconds maxDelay = std::chrono::microseconds(4000)) {
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("kill schedule seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> delay(0, maxDelay.count());
    int killed = 0;
    for (int kill = 0; kill < kills; ++kill) {
        const pid_t child = ::fork();
        if (child < 0) {
            ADD_FAILURE() << "fork failed";
            return killed;
        }
        if (child == 0) {
            try {
                for (std::uint64_t round = 1;; ++round) {
                    write(round);
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFSIGNALED(status)) {
            ADD_FAILURE() << "the writing child ended on its own with status " << status;
            return killed;
        }
        ++killed;
        check();
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
            return killed;
        }
    }
    return killed;
}

}  // namespace keldrow::testing
