/*
 * Checks how a leaf certificate's status, expiry warning and alternative names are turned into
 * display text. Status and warning are computed from a summary and an instant passed in by the
 * caller, so the tests use one fixed time and can probe the limits to the nanosecond.
 */
#include "cli/command/cert/LeafDisplay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keldrow::cli::command::cert {
namespace {

using keldrow::cert::api::contract::leaf::LeafSan;
using keldrow::cert::api::contract::leaf::LeafSanType;
using keldrow::cert::api::contract::leaf::LeafSummary;

// The half second makes sure that comparisons work on full instants and not on whole seconds or
// days.
const util::Instant now = util::Instant::parse("2026-03-01T12:00:00.5Z");

// Fills just the two fields that the status and the warning depend on. Either may be missing.
LeafSummary leaf(std::optional<std::string> status, std::optional<util::Instant> notAfter) {
    LeafSummary summary;
    summary.status = std::move(status);
    summary.notAfter = notAfter;
    return summary;
}

TEST(LeafDisplayTest, ActiveLeavesPastTheirEndShowAsExpiredAndWarnInclusively) {
    const std::int64_t day = 86'400;
    struct Case {
        std::string label;
        LeafSummary leaf;
        std::optional<std::string> status;
        std::optional<std::string> warning;
    };
    // A leaf whose end equals now is already expired, while the 15 and 30 day limits are
    // inclusive. At 15 days, 1,296,000 seconds, the shorter warning still applies; one nanosecond
    // more moves to the 30 day text, and one nanosecond past 30 days gives none. The status is
    // matched without regard to case but shown as stored unless it turns into EXPIRED. Other
    // statuses and missing values pass through without a warning.
    const std::vector<Case> cases{
        {"one second past", leaf("ACTIVE", now.plusSeconds(-1)), "EXPIRED", std::nullopt},
        {"ending exactly now", leaf("ACTIVE", now), "EXPIRED", std::nullopt},
        {"one nanosecond left", leaf("ACTIVE", now.plusNanos(1)), "ACTIVE", "expires within 15 days"},
        {"exactly 15 days", leaf("ACTIVE", now.plusSeconds(15 * day)), "ACTIVE", "expires within 15 days"},
        {"15 days and a nanosecond", leaf("ACTIVE", now.plusSeconds(15 * day).plusNanos(1)), "ACTIVE",
         "expires within 30 days"},
        {"exactly 30 days", leaf("ACTIVE", now.plusSeconds(30 * day)), "ACTIVE", "expires within 30 days"},
        {"30 days and a nanosecond", leaf("ACTIVE", now.plusSeconds(30 * day).plusNanos(1)), "ACTIVE",
         std::nullopt},
        {"lower-case active", leaf("active", now.plusSeconds(day)), "active", "expires within 15 days"},
        {"lower-case active past", leaf("active", now.plusSeconds(-day)), "EXPIRED", std::nullopt},
        {"revoked past its end", leaf("REVOKED", now.plusSeconds(-day)), "REVOKED", std::nullopt},
        {"revoked soon ending", leaf("REVOKED", now.plusSeconds(day)), "REVOKED", std::nullopt},
        {"no end", leaf("ACTIVE", std::nullopt), "ACTIVE", std::nullopt},
        {"no status", leaf(std::nullopt, now.plusSeconds(-day)), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both calls get the same instant, so status and warning cannot disagree about whether the
        // leaf has ended.
        EXPECT_EQ(LeafDisplay::displayStatus(c.leaf, now), c.status);
        EXPECT_EQ(LeafDisplay::expiryWarning(c.leaf, now), c.warning);
    }
}

TEST(LeafDisplayTest, SansAreWrittenInOrderWithNullForMissingParts) {
    // No names give an empty text. A missing type or value is written as the word null, so the
    // entry keeps its place in the list.
    EXPECT_EQ(LeafDisplay::sanText({}), "");
    EXPECT_EQ(
        LeafDisplay::sanText({LeafSan{LeafSanType::DNS, "a.example"}, LeafSan{LeafSanType::IP, "10.0.0.1"}}),
        "DNS=a.example, IP=10.0.0.1");
    EXPECT_EQ(LeafDisplay::sanText({LeafSan{std::nullopt, "x"}, LeafSan{LeafSanType::DNS, std::nullopt}}),
              "null=x, DNS=null");
}

}  // namespace
}  // namespace keldrow::cli::command::cert
