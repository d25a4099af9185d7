#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cert/api/contract/leaf/LeafListResponse.h"
#include "util/Instant.h"

namespace keldrow::cli::command::cert {

// What `cert list` and `cert show` derive from a listed leaf and print of it.
class LeafDisplay {
  public:
    LeafDisplay() = delete;

    using LeafSummary = keldrow::cert::api::contract::leaf::LeafSummary;

    static constexpr std::int64_t fifteenDays = 15 * 86'400;
    static constexpr std::int64_t thirtyDays = 30 * 86'400;

    // "EXPIRED" for a leaf the server lists as ACTIVE (any case) whose notAfter
    // is not after now; otherwise the listed status unchanged (possibly none).
    static std::optional<std::string> displayStatus(const LeafSummary& leaf, const util::Instant& now);

    // For an ACTIVE leaf (any case) still valid: "expires within 15 days" when at
    // most 15 days remain, "expires within 30 days" when at most 30; else none.
    static std::optional<std::string> expiryWarning(const LeafSummary& leaf, const util::Instant& now);

    // "TYPE=value" of each SAN joined by ", " in the listed order ("null" for an
    // absent part); empty for none.
    static std::string sanText(const std::vector<keldrow::cert::api::contract::leaf::LeafSan>& sans);

    // The rows of one leaf, in the order both commands share; `cert show` adds
    // the record id after the identity rows. Fails with StateError, after the
    // rows before it, at the first field the display needs that is absent
    // (issuanceId, id when shown, sans, intermediateId, notBefore, notAfter,
    // createdAt).
    static void printRows(const LeafSummary& leaf, const util::Instant& now, bool withRecordId);
};

}  // namespace keldrow::cli::command::cert
