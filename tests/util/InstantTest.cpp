/*
 * Pins how Instant reads, prints, orders and normalises points in time: text that parses is
 * compared with its epoch second, its nanoseconds and its printed form, malformed text must throw
 * ArgumentError, and ofEpochSecond has to fold a nanosecond adjustment into the second.
 */
#include "util/Instant.h"

#include <gtest/gtest.h>

#include "util/Errors.h"

namespace keldrow::util {
namespace {

TEST(InstantTest, ParsesAndPrints) {
    struct Case {
        std::string text;
        std::int64_t seconds;
        std::int32_t nanos;
        std::string printed;
    };
    // Output is in UTC with a fraction of zero, three, six or nine digits, the shortest group that
    // holds the value: .5 prints as .500, while one nanosecond needs all nine. 21:41+01:00 is the
    // same instant as 20:41Z.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
        {"2026-12-21T20:41:00Z", 1797885660, 0, "2026-12-21T20:41:00Z"},
        {"2026-12-21T20:41:00.5Z", 1797885660, 500000000, "2026-12-21T20:41:00.500Z"},
        {"2026-12-21T20:41:00.123456Z", 1797885660, 123456000, "2026-12-21T20:41:00.123456Z"},
        {"2026-12-21T20:41:00.000000001Z", 1797885660, 1, "2026-12-21T20:41:00.000000001Z"},
        {"2026-12-21T21:41:00+01:00", 1797885660, 0, "2026-12-21T20:41:00Z"},
        {"2026-12-21T20:41Z", 1797885660, 0, "2026-12-21T20:41:00Z"},
        {"1969-12-31T23:59:59Z", -1, 0, "1969-12-31T23:59:59Z"},
        {"2000-02-29T00:00:00Z", 951782400, 0, "2000-02-29T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Instant instant = Instant::parse(c.text);
        EXPECT_EQ(instant.epochSecond(), c.seconds);
        EXPECT_EQ(instant.nano(), c.nanos);
        EXPECT_EQ(instant.toString(), c.printed);
    }
}

TEST(InstantTest, RefusesMalformedText) {
    // 2026 has no 29 February, ten fraction digits are one too many, and a time without an offset
    // names no instant.
    for (const char* text :
         {"", "2026-12-21", "2026-12-21T20:41:00", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
          "2026-12-21T24:00:00Z", "2026-12-21T20:41:00.1234567890Z", "2026-12-21 20:41:00Z",
          "2026-12-21T20:41:00Zjunk", "26-12-21T20:41:00Z"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Instant::parse(text), ArgumentError);
    }
}

TEST(InstantTest, NormalisesNanoAdjustment) {
    // One nanosecond less than 10 s borrows a second: 9 s and 999,999,999 ns.
    EXPECT_EQ(Instant::ofEpochSecond(10, -1).toString(), "1970-01-01T00:00:09.999999999Z");
    EXPECT_EQ(Instant::ofEpochSecond(0, 1'500'000'000), Instant::ofEpochSecond(1, 500'000'000));
    EXPECT_LT(Instant::ofEpochSecond(1), Instant::ofEpochSecond(1, 1));
}

}  // namespace
}  // namespace keldrow::util
