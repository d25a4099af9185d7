#pragma once

// The bodies and answers that end the use of an Intermediate. The server
// declares the versions required and non-negative and the reason at most 256
// characters; the client sends what it is given.

#include <cstdint>
#include <optional>
#include <string>

#include "cert/api/contract/intermediate/IntermediateStatus.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract::intermediate {

// POST /api/v1/cert/intermediates/{id}/retire.
struct IntermediateRetireRequest {
    std::optional<std::int64_t> expectedVersion;
    std::optional<std::int64_t> expectedFamilyVersion;
    std::optional<std::string> reason;
    bool operator==(const IntermediateRetireRequest&) const = default;
};
KELDROW_RECORD(IntermediateRetireRequest, expectedVersion, expectedFamilyVersion, reason)

// POST /api/v1/cert/intermediates/{id}/revoke.
struct IntermediateRevokeRequest {
    std::optional<std::int64_t> expectedVersion;
    std::optional<std::int64_t> expectedFamilyVersion;
    std::optional<std::string> reason;
    bool operator==(const IntermediateRevokeRequest&) const = default;
};
KELDROW_RECORD(IntermediateRevokeRequest, expectedVersion, expectedFamilyVersion, reason)

// Unlike the other Intermediate records, these two are typed: a UUID, a status
// by exact constant name and an instant.
struct IntermediateRetireResponse {
    std::optional<util::Uuid> intermediateId;
    std::optional<IntermediateStatus> status;
    std::optional<util::Instant> retiredAt;
    std::int64_t version = 0;
    std::int64_t familyVersion = 0;
    bool operator==(const IntermediateRetireResponse&) const = default;
};
KELDROW_RECORD(IntermediateRetireResponse, intermediateId, status, retiredAt, version, familyVersion)

struct IntermediateRevokeResponse {
    std::optional<util::Uuid> intermediateId;
    std::optional<IntermediateStatus> status;
    std::optional<util::Instant> revokedAt;
    std::int64_t version = 0;
    std::int64_t familyVersion = 0;
    bool operator==(const IntermediateRevokeResponse&) const = default;
};
KELDROW_RECORD(IntermediateRevokeResponse, intermediateId, status, revokedAt, version, familyVersion)

}  // namespace keldrow::cert::api::contract::intermediate
