#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cert/api/contract/family/PkiFamilyStatus.h"
#include "cert/api/contract/root/ApplicationCaSetupState.h"
#include "cert/api/contract/scope/PkiScope.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract::root {

// The answer of the root setup: the one moment the server hands out the new
// Root's private key, so an incomplete answer is refused before anything is
// made of it.
struct RootCaSetupResponse {
    std::optional<scope::PkiScope> scope;
    std::optional<util::Uuid> rootId;
    std::optional<family::PkiFamilyStatus> familyStatus;
    std::optional<ApplicationCaSetupState> setupState;
    std::optional<std::string> rootCertificatePem;
    std::optional<std::string> intermediateCertificatePem;
    std::optional<util::SecretString> rootPrivateKeyPem;
    std::optional<std::string> rootFingerprintSha256;
    std::optional<std::string> intermediateFingerprintSha256;
    std::optional<util::Instant> rootNotBefore;
    std::optional<util::Instant> rootNotAfter;
    std::optional<util::Instant> intermediateNotBefore;
    std::optional<util::Instant> intermediateNotAfter;
    std::int64_t familyVersion = 0;
    std::int64_t rootVersion = 0;
    std::int64_t intermediateVersion = 0;
    bool leafIssuanceReady = false;  // true exactly when the setup is COMPLETED

    // Fails with ArgumentError on the first of: a missing identity, a missing or
    // non-PEM certificate or key, a blank fingerprint, a missing validity bound, a
    // negative version, a leaf-issuance flag that does not fit the setup state.
    void validate() const;

    bool operator==(const RootCaSetupResponse&) const = default;
};
KELDROW_RECORD(RootCaSetupResponse, scope, rootId, familyStatus, setupState, rootCertificatePem,
               intermediateCertificatePem, rootPrivateKeyPem, rootFingerprintSha256,
               intermediateFingerprintSha256, rootNotBefore, rootNotAfter, intermediateNotBefore,
               intermediateNotAfter, familyVersion, rootVersion, intermediateVersion, leafIssuanceReady)

}  // namespace keldrow::cert::api::contract::root
