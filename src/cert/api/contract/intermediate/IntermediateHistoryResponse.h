#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cert/api/contract/leaf/LeafListResponse.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract::intermediate {

// One Intermediate the scope has had. A missing list of signed leaves reads as
// empty, and a null entry in it makes the answer invalid.
struct IntermediateHistoryItem {
    std::optional<std::string> intermediateId;
    std::optional<std::string> name;
    std::optional<std::string> status;
    std::optional<std::string> subjectDn;
    std::optional<std::string> fingerprintSha256;
    std::optional<std::string> notBeforeUtc;
    std::optional<std::string> activatedAtUtc;
    std::optional<std::string> notAfterUtc;
    std::optional<std::string> revokedAtUtc;
    std::optional<std::string> revokeReason;
    std::optional<std::string> retiredAtUtc;
    std::optional<std::string> retireReason;
    std::int64_t version = 0;  // expectedVersion of a retire or revoke of a non-current Intermediate
    std::vector<leaf::LeafSummary> signedLeafCertificates;
    bool operator==(const IntermediateHistoryItem&) const = default;
};
KELDROW_RECORD(IntermediateHistoryItem, intermediateId, name, status, subjectDn, fingerprintSha256,
               notBeforeUtc, activatedAtUtc, notAfterUtc, revokedAtUtc, revokeReason, retiredAtUtc,
               retireReason, version, signedLeafCertificates)

// GET /api/v1/cert/intermediates/history, in the server's order. A missing list
// reads as empty.
struct IntermediateHistoryResponse {
    std::optional<std::string> teamCode;
    std::optional<std::string> environment;
    std::vector<IntermediateHistoryItem> items;
    bool operator==(const IntermediateHistoryResponse&) const = default;
};
KELDROW_RECORD(IntermediateHistoryResponse, teamCode, environment, items)

}  // namespace keldrow::cert::api::contract::intermediate
