/*
 * Checks the JSON and text forms of the authentication messages, together with the device,
 * verifier key and ping answers. Answers go through decoding tables, where std::nullopt means the
 * text must decode and invalid means it must be refused. Requests are compared with the exact JSON
 * they write. The last test renders messages that hold secrets and makes sure the secret does not
 * show.
 */
#include "client/AuthTokenResponse.h"

#include <gtest/gtest.h>

#include "client/DeviceAuthorizationStartResponse.h"
#include "client/JwtVerifierPublicKeyResponse.h"
#include "client/PingResponse.h"
#include "support/JsonCases.h"

namespace keldrow::client {
namespace {

using testing::invalid;

TEST(AuthTokenResponseTest, DecodesAnswersByTheirCamelCaseNames) {
    // The type has six members, so any further name is refused, even a standard OAuth one such as
    // scope. Values are not converted between types: the text "900" is no number and "false" no
    // flag.
    testing::expectDecoding<AuthTokenResponse>({
        {"full token answer",
         R"({"accessToken": "a.b.c", "tokenType": "Bearer", "expiresIn": 900, "refreshToken": "r",
             "refreshExpiresIn": 86400, "passwordChangeRequired": false})",
         std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"a seventh member", R"({"accessToken": "a", "scope": "openid"})", invalid},
        {"underscore name", R"({"access_token": "a"})", invalid},
        {"lifetime as text", R"({"expiresIn": "900"})", invalid},
        {"flag as text", R"({"passwordChangeRequired": "false"})", invalid},
    });
    // An underscore name fails even next to a valid camel case one, so an answer in the usual
    // OAuth spelling is refused rather than read with empty fields.
    testing::expectDecoding<DeviceAuthorizationStartResponse>({
        {"device answer",
         R"({"deviceCode": "d", "userCode": "ABCD-EFGH", "verificationUri": "https://pki.test/device",
             "verificationUriComplete": "https://pki.test/device?user_code=ABCD-EFGH", "expiresIn": 600,
             "interval": 5})",
         std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"device_code", R"({"device_code": "d"})", invalid},
        {"verification_uri", R"({"deviceCode": "d", "verification_uri": "u"})", invalid},
    });
    // The last row is valid JSON but a bare string, which shows that the top level has to be an
    // object.
    testing::expectDecoding<OAuthErrorResponse>({
        {"pending", R"({"error": "authorization_pending", "errorDescription": "wait"})", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"error_description", R"({"error": "slow_down", "error_description": "x"})", invalid},
        {"error_uri", R"({"error": "slow_down", "error_uri": "x"})", invalid},
        {"not an object", R"("slow_down")", invalid},
    });
    testing::expectDecoding<JwtVerifierPublicKeyResponse>({
        {"full key", R"({"algorithm": "EdDSA", "publicKeyPem": "p", "issuer": "i", "audience": "a"})",
         std::nullopt},
        {"extra property", R"({"algorithm": "EdDSA", "kid": "1"})", invalid},
    });
    testing::expectDecoding<PingResponse>({
        {"pong", R"({"message": "pong"})", std::nullopt},
        {"extra property", R"({"message": "pong", "time": 1})", invalid},
    });
}

TEST(AuthTokenResponseTest, MissingNumbersAndFlagsReadAsZeroAndFalse) {
    // An explicit null (expiresIn) and a missing member (refreshExpiresIn) both end up as 0, while
    // a missing text or secret stays empty instead of becoming "".
    const auto token = util::readJsonText<AuthTokenResponse>(R"({"accessToken": "a", "expiresIn": null})");
    EXPECT_EQ(token.expiresIn, 0);
    EXPECT_EQ(token.refreshExpiresIn, 0);
    EXPECT_FALSE(token.passwordChangeRequired);
    EXPECT_FALSE(token.refreshToken);
    // The token is a secret whose content is read through reveal(); the text form masks it.
    EXPECT_EQ(token.accessToken->reveal(), "a");

    const auto device = util::readJsonText<DeviceAuthorizationStartResponse>("{}");
    EXPECT_FALSE(device.deviceCode);
    EXPECT_EQ(device.interval, 0);

    const auto key =
        util::readJsonText<JwtVerifierPublicKeyResponse>(R"({"algorithm": "EdDSA", "publicKeyPem": "p"})");
    // The two fields left out of the braces are empty optionals, so this equality also covers the
    // missing issuer and audience.
    EXPECT_EQ(key, (JwtVerifierPublicKeyResponse{"EdDSA", "p"}));
    EXPECT_FALSE(key.issuer);
    EXPECT_FALSE(key.audience);
}

TEST(AuthTokenResponseTest, WritesRequestsWithEveryField) {
    // The comparison covers the order of the members as well as their values, and the secret is
    // written in clear because the server needs it.
    testing::expectWrites(AuthTokenRequest{"alice", util::SecretString("pw"), "CLI"},
                       R"({"username":"alice","password":"pw","channel":"CLI"})");
    testing::expectWrites(AuthRefreshRequest{util::SecretString("r")}, R"({"refreshToken":"r"})");
    // The id is parsed from upper case and written in lower case. An absent new password is
    // written as null, not left out.
    testing::expectWrites(AuthPasswordChangeRequest{util::Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                                 util::SecretString("old"), std::nullopt},
                       R"({"userId":"0f8fad5b-d9cb-469f-a165-70867728950e","currentPassword":"old",)"
                       R"("newPassword":null})");
}

TEST(AuthTokenResponseTest, TextFormsMaskSecrets) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The same secret text, pw-1, is used in every row that holds one, so a single search can look
    // for a leak. The last row shows that an absent secret prints as null, which keeps it distinct
    // from a masked one.
    const std::vector<Case> cases = {
        {util::toText(AuthTokenRequest{"alice", util::SecretString("pw-1"), "CLI"}),
         "AuthTokenRequest[username=alice, password=****, channel=CLI]"},
        {util::toText(AuthRefreshRequest{util::SecretString("pw-1")}),
         "AuthRefreshRequest[refreshToken=****]"},
        {util::toText(
             AuthPasswordChangeRequest{std::nullopt, util::SecretString("pw-1"), util::SecretString("pw-1")}),
         "AuthPasswordChangeRequest[userId=null, currentPassword=****, newPassword=****]"},
        {util::toText(AuthTokenResponse{util::SecretString("pw-1"), "Bearer", 60, util::SecretString("pw-1"),
                                        120, true}),
         "AuthTokenResponse[accessToken=****, tokenType=Bearer, expiresIn=60, refreshToken=****, "
         "refreshExpiresIn=120, passwordChangeRequired=true]"},
        {util::toText(DeviceAuthorizationStartResponse{util::SecretString("pw-1"), "U", "v", "vc", 600, 5}),
         "DeviceAuthorizationStartResponse[deviceCode=****, userCode=U, verificationUri=v, "
         "verificationUriComplete=vc, expiresIn=600, interval=5]"},
        {util::toText(OAuthErrorResponse{"slow_down", std::nullopt}),
         "OAuthErrorResponse[error=slow_down, errorDescription=null]"},
        {util::toText(AuthRefreshRequest{}), "AuthRefreshRequest[refreshToken=null]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.text, c.expected);
        // This still catches a leak if somebody pastes the secret into an expected text by
        // mistake, when the comparison above would pass.
        EXPECT_EQ(c.text.find("pw-1"), std::string::npos);
    }
}

}  // namespace
}  // namespace keldrow::client
