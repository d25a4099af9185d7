#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cert/api/contract/family/CaCustodyMode.h"
#include "cert/api/contract/family/PkiFamilyStatus.h"
#include "cert/api/contract/scope/PkiScope.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract::root {

// GET /api/v1/cert/application-ca/root. Stored as received; whether it can be
// used for a lifecycle change is for the root commands to decide.
struct RootCertificateResponse {
    std::optional<scope::PkiScope> scope;
    std::optional<util::Uuid> rootId;
    std::optional<std::string> subjectDn;
    std::optional<std::string> serialNumber;
    std::optional<family::PkiFamilyStatus> familyStatus;
    std::optional<family::CaCustodyMode> custodyMode;
    std::optional<std::string> certificatePem;
    std::optional<std::string> fingerprintSha256;
    std::optional<util::Instant> notBefore;
    std::optional<util::Instant> notAfter;
    std::int64_t version = 0;        // sent back as expectedVersion
    std::int64_t familyVersion = 0;  // sent back as expectedFamilyVersion
    bool privateKeyDeliveryPending = false;
    std::optional<util::Instant> retiredAt;
    std::optional<std::string> retireReason;
    std::optional<util::Instant> revokedAt;
    std::optional<std::string> revokeReason;
    bool operator==(const RootCertificateResponse&) const = default;
};
KELDROW_RECORD(RootCertificateResponse, scope, rootId, subjectDn, serialNumber, familyStatus, custodyMode,
               certificatePem, fingerprintSha256, notBefore, notAfter, version, familyVersion,
               privateKeyDeliveryPending, retiredAt, retireReason, revokedAt, revokeReason)

}  // namespace keldrow::cert::api::contract::root
