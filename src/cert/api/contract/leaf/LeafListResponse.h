#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cert/api/contract/leaf/LeafSan.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract::leaf {

// One issued leaf, in a listing and in the history of an Intermediate.
struct LeafSummary {
    std::optional<util::Uuid> id;
    std::optional<util::Uuid> issuanceId;  // what the leaf paths, the artifact and revoke use
    std::optional<std::string> environment;
    std::optional<std::string> name;
    std::optional<util::Uuid> intermediateId;
    std::optional<std::string> subjectDn;
    std::optional<std::vector<LeafSan>> sans;
    std::optional<std::string> keyAlgorithm;
    std::optional<std::string> serialNumber;
    std::optional<std::string> fingerprintSha256;
    std::optional<util::Instant> notBefore;
    std::optional<util::Instant> notAfter;
    std::optional<std::string> status;  // any text; compared with LeafStatus names ignoring case
    std::optional<util::Instant> createdAt;
    std::int64_t version = 0;  // sent back as expectedVersion of a revoke
    std::optional<util::Instant> revokedAt;
    std::optional<std::string> revokeReason;
    bool operator==(const LeafSummary&) const = default;
};
KELDROW_RECORD(LeafSummary, id, issuanceId, environment, name, intermediateId, subjectDn, sans, keyAlgorithm,
               serialNumber, fingerprintSha256, notBefore, notAfter, status, createdAt, version, revokedAt,
               revokeReason)

// GET /api/v1/cert/leaves. A missing list stays absent.
struct LeafListResponse {
    std::optional<std::string> teamCode;
    std::optional<std::string> environment;
    std::optional<std::vector<LeafSummary>> items;
    bool operator==(const LeafListResponse&) const = default;
};
KELDROW_RECORD(LeafListResponse, teamCode, environment, items)

}  // namespace keldrow::cert::api::contract::leaf
