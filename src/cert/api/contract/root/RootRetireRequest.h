#pragma once

// The bodies and answers that end the use of a scope's application Root. The
// server declares the versions required and non-negative and the reason at most
// 256 characters; the client sends what it is given.

#include <cstdint>
#include <optional>
#include <string>

#include "cert/api/contract/family/PkiFamilyStatus.h"
#include "cert/api/contract/scope/PkiScope.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract::root {

// POST /api/v1/cert/application-ca/root/retire.
struct RootRetireRequest {
    std::optional<scope::PkiScope> scope;
    std::optional<std::int64_t> expectedVersion;
    std::optional<std::int64_t> expectedFamilyVersion;
    std::optional<std::string> reason;

    // An absent scope becomes the default one.
    void validate();

    bool operator==(const RootRetireRequest&) const = default;
};
KELDROW_RECORD(RootRetireRequest, scope, expectedVersion, expectedFamilyVersion, reason)

// POST /api/v1/cert/application-ca/root/revoke.
struct RootRevokeRequest {
    std::optional<scope::PkiScope> scope;
    std::optional<std::int64_t> expectedVersion;
    std::optional<std::int64_t> expectedFamilyVersion;
    std::optional<std::string> reason;

    // An absent scope becomes the default one.
    void validate();

    bool operator==(const RootRevokeRequest&) const = default;
};
KELDROW_RECORD(RootRevokeRequest, scope, expectedVersion, expectedFamilyVersion, reason)

struct RootRetireResponse {
    std::optional<util::Uuid> rootId;
    std::optional<family::PkiFamilyStatus> familyStatus;
    std::optional<util::Instant> retiredAt;
    std::int64_t rootVersion = 0;
    std::int64_t familyVersion = 0;
    bool operator==(const RootRetireResponse&) const = default;
};
KELDROW_RECORD(RootRetireResponse, rootId, familyStatus, retiredAt, rootVersion, familyVersion)

struct RootRevokeResponse {
    std::optional<util::Uuid> rootId;
    std::optional<family::PkiFamilyStatus> familyStatus;
    std::optional<util::Instant> revokedAt;
    std::int64_t rootVersion = 0;
    std::int64_t familyVersion = 0;
    bool operator==(const RootRevokeResponse&) const = default;
};
KELDROW_RECORD(RootRevokeResponse, rootId, familyStatus, revokedAt, rootVersion, familyVersion)

}  // namespace keldrow::cert::api::contract::root
