#pragma once

// Handing the offline-signed Intermediate back to the server, which activates
// it. The expected versions are those read just before; the server refuses the
// import when one no longer matches.

#include <cstdint>
#include <optional>
#include <string>

#include "util/Record.h"

namespace keldrow::cert::api::contract::intermediate {

// POST .../requests/{requestId}/signed and .../by-name/{name}/signed.
struct IntermediateSignedImportRequest {
    std::optional<std::string> intermediateCertPem;
    std::optional<std::string> chainPem;
    std::optional<std::int64_t> expectedRequestVersion;
    std::optional<std::int64_t> expectedActiveVersion;  // absent while no Intermediate is active
    std::optional<std::int64_t> expectedFamilyVersion;
    bool operator==(const IntermediateSignedImportRequest&) const = default;
};
KELDROW_RECORD(IntermediateSignedImportRequest, intermediateCertPem, chainPem, expectedRequestVersion,
               expectedActiveVersion, expectedFamilyVersion)

struct IntermediateSignedImportResponse {
    std::optional<std::string> requestId;
    std::optional<std::string> intermediateId;  // UUID text
    std::optional<std::string> status;
    std::optional<std::string> activatedAtUtc;
    std::optional<std::string> fingerprintSha256;
    std::int64_t requestVersion = 0;
    std::int64_t intermediateVersion = 0;
    std::int64_t familyVersion = 0;
    bool operator==(const IntermediateSignedImportResponse&) const = default;
};
KELDROW_RECORD(IntermediateSignedImportResponse, requestId, intermediateId, status, activatedAtUtc,
               fingerprintSha256, requestVersion, intermediateVersion, familyVersion)

}  // namespace keldrow::cert::api::contract::intermediate
