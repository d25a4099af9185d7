/*
 * Builds the answer for a scope without a PKI family; the short form delegates to the longer one,
 * so the status text is set in one place.
 */
#include "cert/api/contract/intermediate/IntermediateCurrentResponse.h"

namespace keldrow::cert::api::contract::intermediate {

IntermediateCurrentResponse IntermediateCurrentResponse::notConfigured(std::string environment) {
    return notConfigured(std::move(environment), std::nullopt);
}

IntermediateCurrentResponse IntermediateCurrentResponse::notConfigured(
    std::string environment, std::optional<std::int64_t> familyVersion) {
    // Fields not assigned below stay absent, intermediateId among them.
    IntermediateCurrentResponse response;
    response.environment = std::move(environment);
    response.status = "NOT_CONFIGURED";
    response.familyVersion = familyVersion;
    return response;
}

}  // namespace keldrow::cert::api::contract::intermediate
