#include "cert/api/contract/root/RootCertificateResponse.h"

#include <gtest/gtest.h>

#include "cert/api/contract/root/RootRetireRequest.h"
#include "support/JsonCases.h"

namespace keldrow::cert::api::contract::root {
namespace {

using scope::PkiScope;
using testing::invalid;

TEST(RootCertificateResponseTest, DecodesAnswers) {
    testing::expectDecoding<RootCertificateResponse>({
        {"full root",
         R"({"scope": {"team": "t1", "environment": "prod"}, "rootId": "0f8fad5b-d9cb-469f-a165-70867728950e",
             "subjectDn": "CN=Root", "serialNumber": "01", "familyStatus": "READY", "custodyMode": "OFFLINE_CLI",
             "certificatePem": "pem", "fingerprintSha256": "ab", "notBefore": "2026-01-01T00:00:00Z",
             "notAfter": "2036-01-01T00:00:00Z", "version": 2, "familyVersion": 5,
             "privateKeyDeliveryPending": false, "retiredAt": null, "retireReason": null,
             "revokedAt": "2027-01-01T00:00:00Z", "revokeReason": "compromised"})",
         std::nullopt},
        {"everything but the numbers null",
         R"({"scope": null, "rootId": null, "subjectDn": null, "serialNumber": null, "familyStatus": null,
             "custodyMode": null, "certificatePem": null, "fingerprintSha256": null, "notBefore": null,
             "notAfter": null, "version": 0, "familyVersion": 0, "privateKeyDeliveryPending": true,
             "retiredAt": null, "retireReason": null, "revokedAt": null, "revokeReason": null})",
         std::nullopt},
        {"negative version", R"({"version": -4})", std::nullopt},
        {"custody mode in lower case", R"({"custodyMode": "server"})", invalid},
        {"scope the PKI scope refuses", R"({"scope": {"team": "-x-"}})", invalid},
        {"extra property", R"({"keyAlgorithm": "ecdsa-p256"})", invalid},
    });
    const auto root = util::readJsonText<RootCertificateResponse>(R"({"familyVersion": -4})");
    EXPECT_EQ(root.version, 0);
    EXPECT_EQ(root.familyVersion, -4);
    EXPECT_FALSE(root.scope);
}

TEST(RootCertificateResponseTest, DecodesLifecycleAnswers) {
    testing::expectDecoding<RootRetireResponse>({
        {"retired",
         R"({"rootId": "0f8fad5b-d9cb-469f-a165-70867728950e", "familyStatus": "RETIRED",
             "retiredAt": "2026-05-01T00:00:00Z", "rootVersion": 3, "familyVersion": 6})",
         std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"revokedAt in a retire answer", R"({"revokedAt": "2026-05-01T00:00:00Z"})", invalid},
    });
    testing::expectDecoding<RootRevokeResponse>({
        {"revoked", R"({"familyStatus": "FAILED", "revokedAt": "2026-05-01T00:00:00Z", "rootVersion": 3})",
         std::nullopt},
        {"unknown family status", R"({"familyStatus": "REVOKED"})", invalid},
        {"time that is a word", R"({"revokedAt": "now"})", invalid},
    });
    EXPECT_EQ(
        util::toText(RootRevokeResponse{std::nullopt, family::PkiFamilyStatus::RETIRED, std::nullopt, 1, 2}),
        "RootRevokeResponse[rootId=null, familyStatus=RETIRED, revokedAt=null, rootVersion=1, "
        "familyVersion=2]");
}

TEST(RootCertificateResponseTest, EqualAnswersHashAlike) {
    const auto id = util::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    const auto at = util::Instant::parse("2026-05-01T00:00:00Z");
    const RootRetireResponse a{id, family::PkiFamilyStatus::RETIRED, at, 3, 6};
    const RootRetireResponse b{id, family::PkiFamilyStatus::RETIRED, at, 3, 6};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<RootRetireResponse>()(a), std::hash<RootRetireResponse>()(b));
    EXPECT_NE(a, (RootRetireResponse{id, family::PkiFamilyStatus::RETIRED, at, 4, 6}));
}

TEST(RootCertificateResponseTest, LifecycleRequestsDefaultTheScopeOnly) {
    const std::string reason(300, 'r');
    testing::expectWrites(util::makeRecord<RootRetireRequest>(std::nullopt, 2, 5, std::nullopt),
                       R"({"scope":{"team":"default","environment":"default"},"expectedVersion":2,)"
                       R"("expectedFamilyVersion":5,"reason":null})");
    testing::expectWrites(
        util::makeRecord<RootRevokeRequest>(PkiScope("t1", "prod"), std::nullopt, std::nullopt, reason),
        R"({"scope":{"team":"t1","environment":"prod"},"expectedVersion":null,)"
        R"("expectedFamilyVersion":null,"reason":")" +
            reason + R"("})");
    EXPECT_EQ(util::makeRecord<RootRevokeRequest>(std::nullopt, -1, -1, " x ").reason, " x ");
    EXPECT_EQ(util::toText(util::makeRecord<RootRetireRequest>(std::nullopt, 1, 2, "planned")),
              "RootRetireRequest[scope=PkiScope[team=default, environment=default], expectedVersion=1, "
              "expectedFamilyVersion=2, reason=planned]");
}

}  // namespace
}  // namespace keldrow::cert::api::contract::root
