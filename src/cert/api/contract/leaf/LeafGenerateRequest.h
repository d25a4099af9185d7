#pragma once

// The bodies that ask for a leaf artifact. The server declares rules on their
// fields (names not blank, 1 to 90 days, at least one SAN, a password of at most
// 256 characters); the client sends what it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cert/api/contract/leaf/LeafSan.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract::leaf {

// POST /api/v1/cert/leaves/generate.
struct LeafGenerateRequest {
    std::optional<std::string> teamCode;
    std::optional<std::string> environment;
    std::optional<std::string> name;
    std::optional<std::string> commonName;
    std::optional<std::vector<LeafSan>> sans;
    std::optional<std::string> algorithm;  // a key-algorithm code ("ecdsa-p256")
    std::int32_t validityDays = 0;
    std::optional<std::string> outputProfile;  // a LeafOutputProfile name
    std::optional<std::string> keyMode;        // the client always sends "GENERATE"
    std::optional<std::string> csrPem;         // the client never sends one
    std::optional<util::SecretString> pkcs12Password;
    bool operator==(const LeafGenerateRequest&) const = default;
};
KELDROW_RECORD(LeafGenerateRequest, teamCode, environment, name, commonName, sans, algorithm, validityDays,
               outputProfile, keyMode, csrPem, pkcs12Password)

// POST /api/v1/cert/leaves/{issuanceId}/artifact: a new download of an existing
// issuance.
struct LeafArtifactDownloadRequest {
    std::optional<std::string> outputProfile;  // a LeafOutputProfile name
    std::optional<util::SecretString> pkcs12Password;
    bool operator==(const LeafArtifactDownloadRequest&) const = default;
};
KELDROW_RECORD(LeafArtifactDownloadRequest, outputProfile, pkcs12Password)

}  // namespace keldrow::cert::api::contract::leaf
