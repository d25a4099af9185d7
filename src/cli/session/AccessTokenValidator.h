#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/JwtVerifierPublicKeyResponse.h"
#include "util/Secret.h"

namespace keldrow::cli::session {

// Local verification of an access token before it is used. A token that fails
// is never an error: the result says why, and the caller decides (refresh the
// session, stop a sign-in). No operation throws.
class AccessTokenValidator {
  public:
    struct AccessTokenValidationResult {
        bool valid = false;
        std::string reasonCode;              // "VALID" or the denial's code
        std::optional<std::string> subject;  // the "sub" claim of an accepted token
        bool operator==(const AccessTokenValidationResult&) const = default;
    };

    virtual ~AccessTokenValidator() = default;

    // Against the key, issuer and audience stored for the base URL's origin.
    virtual AccessTokenValidationResult validate(std::string_view baseUrl,
                                                 std::optional<std::string_view> accessToken) const = 0;
    // Against material fetched from the server and not yet stored; the base URL
    // is not used.
    virtual AccessTokenValidationResult validate(
        std::string_view baseUrl, std::optional<std::string_view> accessToken,
        const std::optional<client::JwtVerifierPublicKeyResponse>& fetched) const = 0;

    // The same for a token as it is held.
    AccessTokenValidationResult validate(std::string_view baseUrl,
                                         const std::optional<util::SecretString>& accessToken) const {
        return validate(baseUrl, revealed(accessToken));
    }
    AccessTokenValidationResult validate(
        std::string_view baseUrl, const std::optional<util::SecretString>& accessToken,
        const std::optional<client::JwtVerifierPublicKeyResponse>& fetched) const {
        return validate(baseUrl, revealed(accessToken), fetched);
    }

  private:
    static std::optional<std::string_view> revealed(const std::optional<util::SecretString>& token) {
        return token ? std::optional<std::string_view>(token->reveal()) : std::nullopt;
    }
};

}  // namespace keldrow::cli::session
