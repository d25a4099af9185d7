#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/Record.h"

namespace keldrow::cert::api::contract::intermediate {

struct IntermediatePendingRequestSummary {
    std::optional<std::string> requestId;
    std::optional<std::string> environment;
    std::optional<std::string> name;
    std::optional<std::string> algorithm;
    std::optional<std::string> status;  // "PENDING" until the request is completed or expires
    std::optional<std::string> createdAtUtc;
    std::optional<std::string> expiresAtUtc;
    std::int64_t version = 0;  // becomes expectedRequestVersion of the import
    bool operator==(const IntermediatePendingRequestSummary&) const = default;
};
KELDROW_RECORD(IntermediatePendingRequestSummary, requestId, environment, name, algorithm, status,
               createdAtUtc, expiresAtUtc, version)

// GET /api/v1/cert/intermediates/requests. A missing list reads as empty; the
// server's order stays.
struct IntermediatePendingRequestsResponse {
    std::vector<IntermediatePendingRequestSummary> items;
    bool operator==(const IntermediatePendingRequestsResponse&) const = default;
};
KELDROW_RECORD(IntermediatePendingRequestsResponse, items)

}  // namespace keldrow::cert::api::contract::intermediate
