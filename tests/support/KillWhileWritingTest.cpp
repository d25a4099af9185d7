#include "support/KillWhileWriting.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/TempDirectory.h"

namespace keldrow::testing {
namespace {

using namespace std::chrono_literals;

// A name made from the round is taken once: a round number that came again
// (as a process id does) would fail the child's exclusive create.
TEST(KillWhileWritingTest, RoundNumbersNeverRepeatWithinATest) {
    const TempDirectory directory;
    const auto create = [&](std::uint64_t round) {
        const std::string path = (directory / std::to_string(round)).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw std::runtime_error("round " + std::to_string(round) + " came again");
        }
        ::close(fd);
    };
    EXPECT_GE(killWhileWriting(8, create, [] {}), minimumKills);
}

// A busy machine may kill the first children before their write fails, but
// the fourth waits for a finished round, which a failing child never reports:
// so some child always ends on its own, whichever round it was at.
TEST(KillWhileWritingTest, AChildWhoseWriteFailsIsReportedWithItsReason) {
    const auto failing = [](std::uint64_t) {
        try {
            throw std::runtime_error("disk full");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("Unable to write the round"));
        }
    };
    EXPECT_NONFATAL_FAILURE(killAtRandomMoments(4, failing, [] {}, 1000us),
                            "ended on its own with status 768: Unable to write the round; "
                            "caused by: disk full");
    EXPECT_NONFATAL_FAILURE(measureRound([&] { failing(1); }),
                            "the measured round failed with status 768: Unable to write the round; "
                            "caused by: disk full");
}

// However long each kill takes here, no new child starts once the budget has
// passed after the first few.
TEST(KillWhileWritingTest, TheKillsStopWhenTheBudgetIsSpent) {
    const auto slowCheck = [] { std::this_thread::sleep_for(100ms); };
    const int killed = killAtRandomMoments(60, [](std::uint64_t) {}, slowCheck, 1000us, 1s);
    EXPECT_GE(killed, minimumKills);
    EXPECT_LT(killed, 60);
}

}  // namespace
}  // namespace keldrow::testing
