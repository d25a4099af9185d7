/*
 * Checks how the answers about an environment's intermediate certificate are decoded and how
 * retire and revoke requests are written. The current answer carries its status as free text and
 * its versions as nullable numbers, while the retire and revoke answers use typed status, time and
 * id values and refuse anything that does not parse. History lists treat an absent list as empty.
 * Requests are written as they stand, without any checking.
 */
#include "cert/api/contract/intermediate/IntermediateCurrentResponse.h"

#include <gtest/gtest.h>

#include "cert/api/contract/intermediate/IntermediateHistoryResponse.h"
#include "cert/api/contract/intermediate/IntermediateRetireRequest.h"
#include "support/JsonCases.h"

namespace keldrow::cert::api::contract::intermediate {
namespace {

using testing::invalid;

TEST(IntermediateCurrentResponseTest, VersionsAreNullable) {
    // Each row holds a name, a JSON body and the expected refusal: std::nullopt means the body
    // decodes, and invalid means it is rejected as malformed. An empty object decodes because no
    // property is mandatory, but an unknown property is refused.
    testing::expectDecoding<IntermediateCurrentResponse>({
        {"current",
         R"({"environment": "prod", "status": "ACTIVE", "intermediateId": "16fd2706-8baf-433b-82eb-8c7fada847da",
             "name": "ica", "subjectDn": "CN=ica", "fingerprintSha256": "ab", "serialNumber": "01",
             "notBeforeUtc": "2026-01-01T00:00:00Z", "activatedAtUtc": "2026-01-01T00:00:00Z",
             "notAfterUtc": "2031-01-01T00:00:00Z", "version": 0, "familyVersion": 3})",
         std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"extra property", R"({"environment": "prod", "teamCode": "t1"})", invalid},
    });
    const auto current =
        util::readJsonText<IntermediateCurrentResponse>(R"({"status": "ACTIVE", "version": null})");
    // An explicit null and an absent property both end up as an empty optional, as version and
    // familyVersion show.
    EXPECT_FALSE(current.version);
    EXPECT_FALSE(current.familyVersion);
    // Version 0 is a real value and must not be confused with an absent version.
    EXPECT_EQ(util::readJsonText<IntermediateCurrentResponse>(R"({"version": 0})").version, 0);
}

TEST(IntermediateCurrentResponseTest, NotConfiguredAnswers) {
    IntermediateCurrentResponse expected;
    expected.environment = "dev";
    expected.status = "NOT_CONFIGURED";
    // Comparing whole objects proves that nothing besides environment and status is filled in.
    EXPECT_EQ(IntermediateCurrentResponse::notConfigured("dev"), expected);
    // The second argument sets familyVersion alone; version stays empty, since there is no
    // intermediate to count versions for.
    expected.familyVersion = 7;
    const auto withFamily = IntermediateCurrentResponse::notConfigured("dev", 7);
    EXPECT_EQ(withFamily, expected);
    EXPECT_FALSE(withFamily.version);
    EXPECT_EQ(
        util::toText(IntermediateCurrentResponse::notConfigured("dev")),
        "IntermediateCurrentResponse[environment=dev, status=NOT_CONFIGURED, intermediateId=null, name=null, "
        "subjectDn=null, fingerprintSha256=null, serialNumber=null, notBeforeUtc=null, activatedAtUtc=null, "
        "notAfterUtc=null, version=null, familyVersion=null]");
}

TEST(IntermediateCurrentResponseTest, HistoryListsReadAbsentAsEmptyAndRefuseNullEntries) {
    // An absent list is fine at both levels, but a null entry inside a list is refused, as are
    // unknown properties of items and leaves.
    testing::expectDecoding<IntermediateHistoryResponse>({
        {"no items", R"({"teamCode": "t1"})", std::nullopt},
        {"item without leaves", R"({"items": [{"intermediateId": "x"}]})", std::nullopt},
        {"item with a leaf",
         R"({"items": [{"signedLeafCertificates": [{"name": "web", "status": "ACTIVE"}]}]})", std::nullopt},
        {"null item", R"({"items": [null]})", invalid},
        {"null leaf", R"({"items": [{"signedLeafCertificates": [null]}]})", invalid},
        {"leaf with an extra property", R"({"items": [{"signedLeafCertificates": [{"owner": "x"}]}]})",
         invalid},
        {"item with an extra property", R"({"items": [{"expiresAtUtc": "x"}]})", invalid},
    });
    EXPECT_TRUE(util::readJsonText<IntermediateHistoryResponse>("{}").items.empty());
    const auto history = util::readJsonText<IntermediateHistoryResponse>(
        R"({"items": [{"intermediateId": "b"}, {"intermediateId": "a", "signedLeafCertificates": [{}, {}]}]})");
    ASSERT_EQ(history.items.size(), 2u);
    // The items keep the order of the body: "b" stays ahead of "a".
    EXPECT_EQ(history.items[0].intermediateId, "b");
    // In a history item an absent version is read as 0, whereas the current answer leaves it
    // empty.
    EXPECT_EQ(history.items[0].version, 0);
    EXPECT_TRUE(history.items[0].signedLeafCertificates.empty());
    EXPECT_EQ(history.items[1].signedLeafCertificates.size(), 2u);
}

TEST(IntermediateCurrentResponseTest, LifecycleAnswersAreTyped) {
    // NOT_CONFIGURED is refused here although the current answer uses it as a status, because
    // these answers take only the constants of IntermediateStatus, spelled exactly. The time may
    // be left out, but if present it must parse.
    testing::expectDecoding<IntermediateRetireResponse>({
        {"retired",
         R"({"intermediateId": "16fd2706-8baf-433b-82eb-8c7fada847da", "status": "RETIRED",
             "retiredAt": "2026-06-01T00:00:00Z", "version": 2, "familyVersion": 4})",
         std::nullopt},
        {"no time", R"({"status": "RETIRED"})", std::nullopt},
        {"status in lower case", R"({"status": "retired"})", invalid},
        {"not configured is no status", R"({"status": "NOT_CONFIGURED"})", invalid},
        {"time that is a word", R"({"retiredAt": "yesterday"})", invalid},
        {"id that is no UUID", R"({"intermediateId": "ica-1"})", invalid},
    });
    // The two answers do not share a time property, so retiredAt counts as unknown in a revoke
    // answer.
    testing::expectDecoding<IntermediateRevokeResponse>({
        {"revoked", R"({"status": "REVOKED", "revokedAt": "2026-06-01T00:00:00Z"})", std::nullopt},
        {"retiredAt in a revoke answer", R"({"retiredAt": "2026-06-01T00:00:00Z"})", invalid},
    });
    EXPECT_EQ(util::readJsonText<IntermediateRetireResponse>(R"({"status": "RETIRED"})").status,
              IntermediateStatus::RETIRED);
    EXPECT_EQ(static_cast<int>(util::enumValueOf<IntermediateStatus>("EXPIRED")), 4);
    EXPECT_THROW(util::enumValueOf<IntermediateStatus>("NOT_CONFIGURED"), util::ArgumentError);
}

TEST(IntermediateCurrentResponseTest, WritesLifecycleRequestsAsGiven) {
    // Together with the version -1 below, this long text shows that writing neither shortens nor
    // range-checks a request.
    const std::string reason(300, 'r');
    // An absent reason is written as an explicit null, not left out, and the properties follow a
    // fixed order without spaces.
    testing::expectWrites(IntermediateRevokeRequest{1, 2, std::nullopt},
                       R"({"expectedVersion":1,"expectedFamilyVersion":2,"reason":null})");
    testing::expectWrites(IntermediateRetireRequest{-1, std::nullopt, reason},
                       R"({"expectedVersion":-1,"expectedFamilyVersion":null,"reason":")" + reason + R"("})");
}

}  // namespace
}  // namespace keldrow::cert::api::contract::intermediate
