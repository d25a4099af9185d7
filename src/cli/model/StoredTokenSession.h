#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/AuthTokenResponse.h"
#include "util/Secret.h"

namespace keldrow::cli::model {

// One stored sign-in: the server's tokens, their lifetimes in seconds counted
// from the moment the client stored them, and whether the server asks for a
// password change first. Nothing is validated: absent tokens and lifetimes
// below 1 are kept and simply count as expired.
class StoredTokenSession {
  public:
    // Tokens count as expired this long before the end of their lifetime.
    static constexpr std::int64_t expiryMarginSeconds = 30;

    StoredTokenSession(std::optional<util::SecretString> accessToken,
                       std::optional<util::SecretString> refreshToken, std::optional<std::string> tokenType,
                       std::int64_t expiresIn, std::int64_t refreshExpiresIn, bool passwordChangeRequired,
                       std::int64_t issuedAtEpochSeconds);

    // The server's answer stamped with the client's time; an absent answer
    // fails with util::StateError.
    static StoredTokenSession from(const std::optional<client::AuthTokenResponse>& response,
                                   std::int64_t issuedAtEpochSeconds);

    client::AuthTokenResponse toAuthTokenResponse() const;

    const std::optional<util::SecretString>& accessToken() const { return accessToken_; }
    const std::optional<util::SecretString>& refreshToken() const { return refreshToken_; }
    const std::optional<std::string>& tokenType() const { return tokenType_; }
    std::int64_t expiresIn() const { return expiresIn_; }
    std::int64_t refreshExpiresIn() const { return refreshExpiresIn_; }
    bool passwordChangeRequired() const { return passwordChangeRequired_; }
    std::int64_t issuedAtEpochSeconds() const { return issuedAtEpochSeconds_; }

    // Expired from 30 seconds before issue time plus lifetime on (that second
    // included), and always for a lifetime below 1. The token itself is not
    // looked at.
    bool isAccessTokenExpired(std::int64_t nowEpochSeconds) const;
    bool isRefreshTokenExpired(std::int64_t nowEpochSeconds) const;

    bool operator==(const StoredTokenSession&) const = default;

  private:
    bool isExpired(std::int64_t now, std::int64_t lifetime) const;

    std::optional<util::SecretString> accessToken_;
    std::optional<util::SecretString> refreshToken_;
    std::optional<std::string> tokenType_;
    std::int64_t expiresIn_;
    std::int64_t refreshExpiresIn_;
    bool passwordChangeRequired_;
    std::int64_t issuedAtEpochSeconds_;
};

}  // namespace keldrow::cli::model
