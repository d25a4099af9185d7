#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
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

// The same for files that are created new and never replaced. Round n of each
// child creates into a fresh directory `root/<pid>-<n>` of its own; after each
// kill `check(directory, last)` runs once for every directory the dead child
// made, `last` marking the one it was in when it died (the place to try the
// next run).
inline int killWhileCreating(
    int kills, const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path& directory)>& create,
    const std::function<void(const std::filesystem::path& directory, bool last)>& check,
    std::chrono::microseconds maxDelay = std::chrono::microseconds(4000)) {
    std::set<std::string> seen;
    return killWhileWriting(
        kills,
        [&](std::uint64_t round) {
            const auto directory = root / (std::to_string(::getpid()) + "-" + std::to_string(round));
            std::filesystem::create_directory(directory);
            create(directory);
        },
        [&] {
            std::map<std::uint64_t, std::filesystem::path> made;
            for (const auto& entry : std::filesystem::directory_iterator(root)) {
                const std::string name = entry.path().filename().string();
                if (seen.insert(name).second) {
                    made.emplace(std::stoull(name.substr(name.find('-') + 1)), entry.path());
                }
            }
            for (const auto& [round, directory] : made) {
                SCOPED_TRACE(directory.string());
                check(directory, round == made.rbegin()->first);
            }
        },
        maxDelay);
}

}  // namespace keldrow::testing
