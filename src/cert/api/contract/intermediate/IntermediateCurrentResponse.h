#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/Record.h"

namespace keldrow::cert::api::contract::intermediate {

// GET /api/v1/cert/intermediates/current. An absent or blank intermediateId means
// the scope has none. The versions are nullable: a missing one stays absent.
struct IntermediateCurrentResponse {
    std::optional<std::string> environment;
    std::optional<std::string> status;
    std::optional<std::string> intermediateId;
    std::optional<std::string> name;
    std::optional<std::string> subjectDn;
    std::optional<std::string> fingerprintSha256;
    std::optional<std::string> serialNumber;
    std::optional<std::string> notBeforeUtc;
    std::optional<std::string> activatedAtUtc;
    std::optional<std::string> notAfterUtc;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> familyVersion;

    // The answer for a scope whose PKI family is not configured: the environment,
    // status "NOT_CONFIGURED" and, in the second form, the family version.
    static IntermediateCurrentResponse notConfigured(std::string environment);
    static IntermediateCurrentResponse notConfigured(std::string environment,
                                                     std::optional<std::int64_t> familyVersion);

    bool operator==(const IntermediateCurrentResponse&) const = default;
};
KELDROW_RECORD(IntermediateCurrentResponse, environment, status, intermediateId, name, subjectDn,
               fingerprintSha256, serialNumber, notBeforeUtc, activatedAtUtc, notAfterUtc, version,
               familyVersion)

}  // namespace keldrow::cert::api::contract::intermediate
