/*
 * Checks the random source's bounded draw, with scripted bytes for the exact arithmetic and the
 * system source for plausibility, and checks that the fake clock used by other tests moves
 * consistently.
 */
#include "util/RandomSource.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "support/FakeClock.h"
#include "support/FakeRandomSource.h"
#include "util/Errors.h"

namespace keldrow::util {
namespace {

TEST(RandomSourceTest, UniformRejectsValuesThatWouldBiasTheResult) {
    // 0xFFFFFFFF lies above the largest multiple of 3 below 2^32 and must be drawn again.
    testing::FakeRandomSource random({0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00});
    // The second four bytes are read lowest first and give 5, hence 2; eight bytes drawn prove
    // that the first four were discarded.
    EXPECT_EQ(random.uniform(3), 5u % 3u);
    EXPECT_EQ(random.drawn(), 8u);
}

TEST(RandomSourceTest, SystemSourceFillsAndStaysInBounds) {
    std::array<std::uint8_t, 64> bytes{};
    RandomSource::system().fill(bytes);
    std::set<std::uint8_t> distinct(bytes.begin(), bytes.end());
    // An array left unfilled would hold one distinct value; 64 random bytes with eight or fewer
    // are practically impossible.
    EXPECT_GT(distinct.size(), 8u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_LT(RandomSource::system().uniform(57), 57u);
    EXPECT_THROW(RandomSource::system().uniform(0), ArgumentError);
}

TEST(FakeClockTest, SleepingMovesBothClocks) {
    testing::FakeClock clock(Instant::ofEpochSecond(100));
    const auto steady = clock.steadyNow();
    // 100 s plus 31 s gives 131 s, and the steady clock advances by the same 31 s.
    clock.sleepFor(std::chrono::seconds(31));
    EXPECT_EQ(clock.now(), Instant::ofEpochSecond(131));
    EXPECT_EQ(clock.steadyNow() - steady, std::chrono::seconds(31));
    EXPECT_EQ(clock.slept(), std::chrono::seconds(31));
}

}  // namespace
}  // namespace keldrow::util
