#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/Record.h"

namespace keldrow::client {

// GET /api/v1/cert/application-ca/status, and the answer of the root setup's
// completion. The states are kept as the server wrote them, not as
// enumerations, and the scope exactly as received: it is not a PkiScope.
struct ApplicationCaStatusResponse {
    struct Scope {
        std::optional<std::string> team;
        std::optional<std::string> environment;
        bool operator==(const Scope&) const = default;
    };

    std::optional<Scope> scope;
    std::optional<std::string> familyStatus;
    std::optional<std::string> setupState;
    bool applicationCaReady = false;
    bool leafIssuanceReady = false;
    std::int32_t leafMaxValidityDays = 0;
    std::int64_t familyVersion = 0;  // the optimistic-lock value of family changes
    std::optional<util::Instant> rootNotBefore;
    std::optional<util::Instant> rootNotAfter;
    std::optional<util::Instant> rootRetiredAt;
    std::optional<util::Instant> rootRevokedAt;
    bool operator==(const ApplicationCaStatusResponse&) const = default;
};
KELDROW_RECORD(ApplicationCaStatusResponse::Scope, team, environment)
KELDROW_RECORD(ApplicationCaStatusResponse, scope, familyStatus, setupState, applicationCaReady,
               leafIssuanceReady, leafMaxValidityDays, familyVersion, rootNotBefore, rootNotAfter,
               rootRetiredAt, rootRevokedAt)

}  // namespace keldrow::client
