/*
 * Keeps one sign-in as the server answered it, together with the client's time of storing it, and
 * judges expiry from that time. Both expiry questions go through isExpired, each with its own
 * lifetime, so access and refresh tokens follow the same margin and the same rule for the last
 * second.
 */
#include "cli/model/StoredTokenSession.h"

#include "util/Errors.h"

namespace keldrow::cli::model {

StoredTokenSession::StoredTokenSession(std::optional<util::SecretString> accessToken,
                                       std::optional<util::SecretString> refreshToken,
                                       std::optional<std::string> tokenType, std::int64_t expiresIn,
                                       std::int64_t refreshExpiresIn, bool passwordChangeRequired,
                                       std::int64_t issuedAtEpochSeconds)
    : accessToken_(std::move(accessToken)),
      refreshToken_(std::move(refreshToken)),
      tokenType_(std::move(tokenType)),
      expiresIn_(expiresIn),
      refreshExpiresIn_(refreshExpiresIn),
      passwordChangeRequired_(passwordChangeRequired),
      issuedAtEpochSeconds_(issuedAtEpochSeconds) {}

StoredTokenSession StoredTokenSession::from(const std::optional<client::AuthTokenResponse>& response,
                                            std::int64_t issuedAtEpochSeconds) {
    if (!response) {
        throw util::StateError("A token response is required to store a session");
    }
    // The two tokens share a type, as do the two lifetimes, so the compiler would not notice a
    // swapped pair: the order must match the constructor's.
    return StoredTokenSession(response->accessToken, response->refreshToken, response->tokenType,
                              response->expiresIn, response->refreshExpiresIn,
                              response->passwordChangeRequired, issuedAtEpochSeconds);
}

client::AuthTokenResponse StoredTokenSession::toAuthTokenResponse() const {
    // The response has no field set from the issue time, so a caller that converts back and stores
    // again must supply that time itself.
    client::AuthTokenResponse response;
    response.accessToken = accessToken_;
    response.tokenType = tokenType_;
    response.expiresIn = expiresIn_;
    response.refreshToken = refreshToken_;
    response.refreshExpiresIn = refreshExpiresIn_;
    response.passwordChangeRequired = passwordChangeRequired_;
    return response;
}

bool StoredTokenSession::isAccessTokenExpired(std::int64_t nowEpochSeconds) const {
    return isExpired(nowEpochSeconds, expiresIn_);
}

bool StoredTokenSession::isRefreshTokenExpired(std::int64_t nowEpochSeconds) const {
    return isExpired(nowEpochSeconds, refreshExpiresIn_);
}

bool StoredTokenSession::isExpired(std::int64_t now, std::int64_t lifetime) const {
    // Needed besides the sum below: with issue time 1000, lifetime 0 and a clock at 900, the end
    // would be 970 and the token would pass as valid.
    if (lifetime < 1) {
        return true;
    }
    // Wide arithmetic: a stored file may hold any 64-bit values, and a sum that
    // wrapped would call a far-future token expired (or a past one valid).
    const __int128 end = static_cast<__int128>(issuedAtEpochSeconds_) + lifetime - expiryMarginSeconds;
    // Issued at 1000 with lifetime 300, the end is 1270: valid at 1269, expired at 1270. A
    // lifetime of 30 or less has expired already at the issue time.
    return end <= now;
}

}  // namespace keldrow::cli::model
