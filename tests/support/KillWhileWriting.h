#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// At least this many children are killed whatever the time, so that one of
// them (the fourth) is killed after a complete round.
inline constexpr int minimumKills = 4;

// Round numbers never repeat within a test: the measured round is round 1 and
// the rounds of the k-th killed child count on from k * 2^32, so that names
// made from them cannot meet. (Process ids can: on a busy machine they come
// round again within seconds, and a child would find an earlier child's files.)
inline std::uint64_t firstRoundOfChild(int child) { return (static_cast<std::uint64_t>(child) << 32) + 1; }

// What failed in a child, with its causes, for the test's output.
inline std::string describeFailure(const std::exception& failure) {
    std::string text = failure.what();
    try {
        std::rethrow_if_nested(failure);
    } catch (const std::exception& cause) {
        text += "; caused by: " + describeFailure(cause);
    } catch (...) {
        text += "; caused by an exception that is no std::exception";
    }
    return text;
}

// Runs `work` in a forked child, which ends with status 3 after writing why
// its work failed to `reasons` (the write end of a pipe of the test's).
inline void runInChild(int reasons, const std::function<void()>& work) {
    std::string reason;
    try {
        work();
        return;
    } catch (const std::exception& failure) {
        reason = describeFailure(failure);
    } catch (...) {
        reason = "an exception that is no std::exception";
    }
    [[maybe_unused]] const ssize_t told = ::write(reasons, reason.data(), reason.size());
    ::_exit(3);
}

// What a child that ended wrote to the read end of its reasons pipe.
inline std::string reasonOf(int reasons) {
    ::fcntl(reasons, F_SETFL, O_NONBLOCK);
    std::string reason;
    char buffer[4096];
    for (ssize_t got; (got = ::read(reasons, buffer, sizeof buffer)) > 0;) {
        reason.append(buffer, static_cast<std::size_t>(got));
    }
    return reason.empty() ? "(it gave no reason)" : reason;
}

// How long one uninterrupted round takes here and now, measured in a child
// around the round alone: kill windows are sized from it, so that they keep
// their power on a fast machine and still let rounds finish on a slow or busy
// one.
inline std::chrono::microseconds measureRound(const std::function<void()>& round) {
    int measured[2];
    int reasons[2];
    if (::pipe2(measured, O_CLOEXEC) != 0 || ::pipe2(reasons, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return std::chrono::microseconds(0);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return std::chrono::microseconds(0);
    }
    if (child == 0) {
        ::close(reasons[0]);
        runInChild(reasons[1], [&] {
            const auto start = std::chrono::steady_clock::now();
            round();
            const std::int64_t took = std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count();
            [[maybe_unused]] const ssize_t told = ::write(measured[1], &took, sizeof took);
        });
        ::_exit(0);
    }
    ::close(measured[1]);
    ::close(reasons[1]);
    std::int64_t took = 0;
    const bool read = ::read(measured[0], &took, sizeof took) == static_cast<ssize_t>(sizeof took);
    ::close(measured[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the measured round failed with status " << status << ": " << reasonOf(reasons[0]);
    ::close(reasons[0]);
    return std::chrono::microseconds(took);
}

// Kills a process that keeps rewriting a file at random moments and checks what
// a crash leaves behind. A child runs `write(round)` for its rounds (numbered as
// firstRoundOfChild says) until it is killed with SIGKILL; after each kill
// `check()` runs in the test process and must find the old content or the new,
// never a torn one. Each kill comes once the child is at work, after a random
// delay of up to one and a half times `round` (what one round takes, measured),
// so that most kills fall inside its first rounds; every fourth waits until the
// child has finished a round first, so that some kills fall after a complete
// write on any machine. Up to `kills` children are killed, and no new one is
// started once `budget` has passed after the first minimumKills, so that the
// work stays bounded on a slow or busy machine. Returns how many were killed; a
// child whose write failed is reported as a test failure with its reason.
inline int killAtRandomMoments(int kills, const std::function<void(std::uint64_t round)>& write,
                               const std::function<void()>& check, std::chrono::microseconds round,
                               std::chrono::seconds budget = std::chrono::seconds(30)) {
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("kill schedule seed " + std::to_string(seed) + ", one round " +
                 std::to_string(round.count()) + " us");
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> delay(0, std::max<std::int64_t>(round.count() * 3 / 2, 1));
    const auto started = std::chrono::steady_clock::now();
    int killed = 0;
    for (int kill = 0; kill < kills; ++kill) {
        if (kill >= minimumKills && std::chrono::steady_clock::now() - started > budget) {
            break;
        }
        // The child writes "s" as it starts and "r" after every round.
        int progress[2];
        int reasons[2];
        if (::pipe2(progress, O_CLOEXEC) != 0 || ::pipe2(reasons, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return killed;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            ADD_FAILURE() << "fork failed";
            return killed;
        }
        if (child == 0) {
            ::close(progress[0]);
            ::close(reasons[0]);
            // A full pipe never holds the child back.
            ::fcntl(progress[1], F_SETFL, O_NONBLOCK);
            [[maybe_unused]] const ssize_t begun = ::write(progress[1], "s", 1);
            runInChild(reasons[1], [&] {
                for (std::uint64_t round = firstRoundOfChild(kill + 1);; ++round) {
                    write(round);
                    [[maybe_unused]] const ssize_t told = ::write(progress[1], "r", 1);
                }
            });
            ::_exit(0);
        }
        ::close(progress[1]);
        ::close(reasons[1]);
        // Each read returns with the next mark, or at once when the child ended.
        const auto awaitMark = [&] {
            char mark = 0;
            while (::read(progress[0], &mark, 1) < 0 && errno == EINTR) {
            }
        };
        awaitMark();
        if (kill % 4 == 3) {
            awaitMark();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        ::close(progress[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string reason = WIFSIGNALED(status) ? "" : reasonOf(reasons[0]);
        ::close(reasons[0]);
        if (!WIFSIGNALED(status)) {
            ADD_FAILURE() << "the writing child ended on its own with status " << status << ": " << reason;
            return killed;
        }
        ++killed;
        check();
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
            return killed;
        }
    }
    ::testing::Test::RecordProperty("kills", killed);
    return killed;
}

// The same, the window sized from a measured round of `write` (round 1).
inline int killWhileWriting(int kills, const std::function<void(std::uint64_t round)>& write,
                            const std::function<void()>& check) {
    return killAtRandomMoments(kills, write, check, measureRound([&] { write(1); }));
}

// The same for files that are created new and never replaced. Each round
// creates into a fresh directory `root/<round>` of its own; after each kill
// `check(directory, last)` runs once for every directory the dead child made,
// `last` marking the one it was in when it died (the place to try the next
// run). The round is measured in a directory of its own, removed after and
// never checked.
inline int killWhileCreating(
    int kills, const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path& directory)>& create,
    const std::function<void(const std::filesystem::path& directory, bool last)>& check) {
    const auto measured = root / "measured-0";
    const auto round = measureRound([&] {
        std::filesystem::create_directory(measured);
        create(measured);
    });
    std::filesystem::remove_all(measured);
    std::set<std::string> seen{measured.filename().string()};
    return killAtRandomMoments(
        kills,
        [&](std::uint64_t round) {
            const auto directory = root / std::to_string(round);
            std::filesystem::create_directory(directory);
            create(directory);
        },
        [&] {
            std::map<std::uint64_t, std::filesystem::path> made;
            for (const auto& entry : std::filesystem::directory_iterator(root)) {
                const std::string name = entry.path().filename().string();
                if (seen.insert(name).second) {
                    made.emplace(std::stoull(name), entry.path());
                }
            }
            for (const auto& [round, directory] : made) {
                SCOPED_TRACE(directory.string());
                check(directory, round == made.rbegin()->first);
            }
        },
        round);
}

}  // namespace keldrow::testing
