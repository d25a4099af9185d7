/*
 * Checks that an expiry text counts as expired only if it parses as an instant earlier than the
 * clock's fixed time; absent, empty or malformed text does not.
 */
#include "cli/CliExpiry.h"

#include <gtest/gtest.h>

#include "support/FakeClock.h"

namespace keldrow::cli {
namespace {

TEST(CliExpiryTest, OnlyAParsedInstantStrictlyBeforeNowIsExpired) {
    keldrow::testing::FakeClock clock(util::Instant::parse("2030-06-01T12:00:00Z"));
    struct Case {
        std::optional<std::string_view> text;
        bool expired;
    };
    // Offsets are taken into account: 13:59:59+02:00 is 11:59:59Z, one second before the clock's
    // noon. Equality is not expired.
    for (const Case& c : std::vector<Case>{
             {"2030-06-01T11:59:59Z", true},
             {"2030-06-01T13:59:59+02:00", true},
             {"2030-06-01T11:59:59.999999999Z", true},
             {"2030-06-01T12:00:00Z", false},
             {"2030-06-01T12:00:01Z", false},
             {std::nullopt, false},
             {"", false},
             {"yesterday", false},
             {"2030-06-01", false},
         }) {
        EXPECT_EQ(CliExpiry::isExpired(c.text, clock), c.expired) << c.text.value_or("<absent>");
    }
}

}  // namespace
}  // namespace keldrow::cli
