#pragma once

// The bodies of password sign-in, refresh, logout and password change. They
// check nothing; the sign-in commands and the session logic hold every rule.

#include <cstdint>
#include <optional>
#include <string>

#include "util/Record.h"

namespace keldrow::client {

// POST /api/v1/auth/token.
struct AuthTokenRequest {
    std::optional<std::string> username;
    std::optional<util::SecretString> password;
    std::optional<std::string> channel;  // always "CLI"
    bool operator==(const AuthTokenRequest&) const = default;
};
KELDROW_RECORD(AuthTokenRequest, username, password, channel)

// POST /api/v1/auth/refresh, and POST /api/v1/auth/logout for the session the
// token belongs to.
struct AuthRefreshRequest {
    std::optional<util::SecretString> refreshToken;
    bool operator==(const AuthRefreshRequest&) const = default;
};
KELDROW_RECORD(AuthRefreshRequest, refreshToken)

// POST /api/v1/auth/password/change.
struct AuthPasswordChangeRequest {
    std::optional<util::Uuid> userId;
    std::optional<util::SecretString> currentPassword;
    std::optional<util::SecretString> newPassword;
    bool operator==(const AuthPasswordChangeRequest&) const = default;
};
KELDROW_RECORD(AuthPasswordChangeRequest, userId, currentPassword, newPassword)

// The token answer of the password sign-in, the refresh and the device-code
// poll. Lifetimes are in seconds from receipt; a missing one reads as 0.
struct AuthTokenResponse {
    std::optional<util::SecretString> accessToken;
    std::optional<std::string> tokenType;
    std::int64_t expiresIn = 0;
    std::optional<util::SecretString> refreshToken;
    std::int64_t refreshExpiresIn = 0;
    bool passwordChangeRequired = false;  // the tokens serve only to change a temporary password
    bool operator==(const AuthTokenResponse&) const = default;
};
KELDROW_RECORD(AuthTokenResponse, accessToken, tokenType, expiresIn, refreshToken, refreshExpiresIn,
               passwordChangeRequired)

}  // namespace keldrow::client
