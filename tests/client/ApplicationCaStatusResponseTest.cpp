/*
 * Pins down how the application CA status answer is decoded from JSON and rendered as text. One
 * test runs a table of JSON texts through the shared decoding check, where std::nullopt marks a
 * text that must decode and invalid one that must be refused. The other decodes a single text and
 * inspects its fields.
 */
#include "client/ApplicationCaStatusResponse.h"

#include <gtest/gtest.h>

#include "support/JsonCases.h"

namespace keldrow::client {
namespace {

using testing::invalid;

TEST(ApplicationCaStatusResponseTest, DecodesAnswers) {
    // Decoding is strict about shape but not about content: unknown properties, wrong types and
    // unparsable instants are refused, while unknown state names and odd scope texts pass.
    // 4294967296 is 2^32, one more than 32 bits can hold.
    testing::expectDecoding<ApplicationCaStatusResponse>({
        {"full status",
         R"({"scope": {"team": "t1", "environment": "prod"}, "familyStatus": "READY", "setupState": "COMPLETED",
             "applicationCaReady": true, "leafIssuanceReady": true, "leafMaxValidityDays": 90,
             "familyVersion": 3, "rootNotBefore": "2026-01-01T00:00:00Z", "rootNotAfter": "2036-01-01T00:00:00Z",
             "rootRetiredAt": null, "rootRevokedAt": null})",
         std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"states that name no constant", R"({"familyStatus": "HIBERNATING", "setupState": ""})",
         std::nullopt},
        {"scope the PKI scope would refuse", R"({"scope": {"team": " a..b ", "environment": "PROD"}})",
         std::nullopt},
        {"extra property", R"({"familyStatus": "READY", "rootId": "x"})", invalid},
        {"extra scope property", R"({"scope": {"team": "t", "region": "eu"}})", invalid},
        {"scope as text", R"({"scope": "t1/prod"})", invalid},
        {"days beyond 32 bits", R"({"leafMaxValidityDays": 4294967296})", invalid},
        {"bad instant", R"({"rootNotAfter": "soon"})", invalid},
    });
}

TEST(ApplicationCaStatusResponseTest, KeepsTextsAsReceived) {
    const auto status = util::readJsonText<ApplicationCaStatusResponse>(
        R"({"scope": {"team": " Team ", "environment": "PROD"}, "familyStatus": "HIBERNATING", "setupState": ""})");
    EXPECT_EQ(status.scope->team, " Team ");
    EXPECT_EQ(status.scope->environment, "PROD");
    EXPECT_EQ(status.familyStatus, "HIBERNATING");
    EXPECT_EQ(status.setupState, "");
    // Numbers missing from the JSON read as 0, so a caller cannot tell a missing version from
    // version 0.
    EXPECT_EQ(status.leafMaxValidityDays, 0);
    EXPECT_EQ(status.familyVersion, 0);
    EXPECT_FALSE(status.rootRetiredAt);
    EXPECT_EQ(
        util::toText(status),
        "ApplicationCaStatusResponse[scope=Scope[team= Team , environment=PROD], familyStatus=HIBERNATING, "
        "setupState=, applicationCaReady=false, leafIssuanceReady=false, leafMaxValidityDays=0, "
        "familyVersion=0, rootNotBefore=null, rootNotAfter=null, rootRetiredAt=null, rootRevokedAt=null]");
}

}  // namespace
}  // namespace keldrow::client
