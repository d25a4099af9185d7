#pragma once

// The JSON answers of the device authorization grant. The server writes them
// with camelCase members, not the underscore names of the OAuth standards, and a
// member the record lacks makes the answer invalid.

#include <cstdint>
#include <optional>
#include <string>

#include "util/Record.h"

namespace keldrow::client {

// POST /oauth/device_authorization.
struct DeviceAuthorizationStartResponse {
    std::optional<util::SecretString> deviceCode;  // sent back with every poll
    std::optional<std::string> userCode;
    std::optional<std::string> verificationUri;
    std::optional<std::string> verificationUriComplete;
    std::int64_t expiresIn = 0;  // seconds until both codes expire
    std::int64_t interval = 0;   // least seconds between two polls
    bool operator==(const DeviceAuthorizationStartResponse&) const = default;
};
KELDROW_RECORD(DeviceAuthorizationStartResponse, deviceCode, userCode, verificationUri,
               verificationUriComplete, expiresIn, interval)

// A refused poll of POST /oauth/token.
struct OAuthErrorResponse {
    std::optional<std::string> error;  // "authorization_pending", "slow_down", ...
    std::optional<std::string> errorDescription;
    bool operator==(const OAuthErrorResponse&) const = default;
};
KELDROW_RECORD(OAuthErrorResponse, error, errorDescription)

}  // namespace keldrow::client
