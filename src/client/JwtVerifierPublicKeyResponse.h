#pragma once

#include <optional>
#include <string>

#include "util/Record.h"

namespace keldrow::client {

// GET /api/v1/auth/public-key: what verifies access tokens locally. Built from
// the algorithm and the key alone ({algorithm, publicKeyPem}), it has neither
// issuer nor audience, and the sign-in commands refuse to store it.
struct JwtVerifierPublicKeyResponse {
    std::optional<std::string> algorithm;  // carried as sent, not consulted
    std::optional<std::string> publicKeyPem;
    std::optional<std::string> issuer{};
    std::optional<std::string> audience{};
    bool operator==(const JwtVerifierPublicKeyResponse&) const = default;
};
KELDROW_RECORD(JwtVerifierPublicKeyResponse, algorithm, publicKeyPem, issuer, audience)

}  // namespace keldrow::client
