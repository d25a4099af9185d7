#pragma once

// Asking the server for a new Intermediate: it creates the key and a CSR and
// keeps the request pending until the signed certificate comes back. Texts are
// kept exactly as given; the time fields ending in Utc are ISO-8601 texts.

#include <cstdint>
#include <optional>
#include <string>

#include "util/Record.h"

namespace keldrow::cert::api::contract::intermediate {

// POST /api/v1/cert/intermediates/requests.
struct IntermediateProvisioningRequest {
    std::optional<std::string> teamCode;
    std::optional<std::string> environment;
    std::optional<std::string> name;
    std::optional<std::string> algorithm;  // a key-algorithm code, passed on unchanged
    std::optional<std::string> subjectDn;
    bool operator==(const IntermediateProvisioningRequest&) const = default;
};
KELDROW_RECORD(IntermediateProvisioningRequest, teamCode, environment, name, algorithm, subjectDn)

struct IntermediateProvisioningResponse {
    std::optional<std::string> requestId;
    std::optional<std::string> teamCode;
    std::optional<std::string> environment;
    std::optional<std::string> name;
    std::optional<std::string> algorithm;
    std::optional<std::string> status;
    std::optional<std::string> csrPem;
    std::optional<std::string> createdAtUtc;
    std::optional<std::string> expiresAtUtc;
    std::int64_t version = 0;
    std::int64_t familyVersion = 0;
    bool operator==(const IntermediateProvisioningResponse&) const = default;
};
KELDROW_RECORD(IntermediateProvisioningResponse, requestId, teamCode, environment, name, algorithm, status,
               csrPem, createdAtUtc, expiresAtUtc, version, familyVersion)

}  // namespace keldrow::cert::api::contract::intermediate
