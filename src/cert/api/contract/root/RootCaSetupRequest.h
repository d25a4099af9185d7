#pragma once

// The two bodies the client sends in the setup ceremony of a scope's
// application Root. Both default an absent scope to ("default", "default").

#include <cstdint>
#include <optional>
#include <string>

#include "cert/api/contract/scope/PkiScope.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract::root {

// POST /api/v1/cert/application-ca/setup: the subject of the new Root.
struct RootCaSetupRequest {
    std::optional<scope::PkiScope> scope;
    std::optional<std::string> commonName;
    std::optional<std::string> organization;
    std::optional<std::string> organizationalUnit;

    // Defaults the scope, trims the three texts (absent ones become empty) and
    // refuses a blank common name or one of more than 200 characters.
    void validate();

    bool operator==(const RootCaSetupRequest&) const = default;
};
KELDROW_RECORD(RootCaSetupRequest, scope, commonName, organization, organizationalUnit)

// POST /api/v1/cert/application-ca/complete, once the backup of the Root key is
// made and its passphrase confirmed.
struct RootCaSetupCompletionRequest {
    std::optional<scope::PkiScope> scope;
    std::int64_t expectedVersion = 0;                 // the familyVersion of the setup answer
    bool encryptedRootKeyExportAcknowledged = false;  // the client always sends true

    // Defaults the scope and refuses a negative expected version.
    void validate();

    bool operator==(const RootCaSetupCompletionRequest&) const = default;
};
KELDROW_RECORD(RootCaSetupCompletionRequest, scope, expectedVersion, encryptedRootKeyExportAcknowledged)

}  // namespace keldrow::cert::api::contract::root
