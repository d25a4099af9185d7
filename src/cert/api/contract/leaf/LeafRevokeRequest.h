/*
 * Holds the body and the answer of a leaf revocation as plain records with field-by-field
 * equality. The request carries the version the caller last saw, and the answer carries the leaf's
 * version as a number.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cert/api/contract/leaf/LeafStatus.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract::leaf {

// POST /api/v1/cert/leaves/{issuanceId}/revoke. The server refuses it when
// expectedVersion no longer matches the leaf.
struct LeafRevokeRequest {
    // Optional, so an absent version stays distinct from version 0.
    std::optional<std::int64_t> expectedVersion;
    std::optional<std::string> reason;
    bool operator==(const LeafRevokeRequest&) const = default;
};
KELDROW_RECORD(LeafRevokeRequest, expectedVersion, reason)

struct LeafRevokeResponse {
    std::optional<util::Uuid> issuanceId;
    // Typed here, whereas LeafSummary holds its status as text.
    std::optional<LeafStatus> status;
    std::optional<util::Instant> revokedAt;
    std::int64_t version = 0;
    bool operator==(const LeafRevokeResponse&) const = default;
};
KELDROW_RECORD(LeafRevokeResponse, issuanceId, status, revokedAt, version)

}  // namespace keldrow::cert::api::contract::leaf
