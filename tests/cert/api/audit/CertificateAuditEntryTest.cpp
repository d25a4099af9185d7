/*
 * Checks how certificate audit entries are decoded, both as a bare list and inside a history
 * response, and pins the enumerations they use. An entry is lenient about what is missing, since
 * its members may be absent or null, but strict about unknown members and enumeration names. The
 * history response adds a rule of its own: its list has to be there, whether it comes from JSON or
 * is built in code.
 */
#include "cert/api/audit/CertificateAuditEntry.h"

#include <gtest/gtest.h>

#include "cert/api/audit/CertificateAuditHistoryResponse.h"
#include "support/JsonCases.h"

namespace keldrow::cert::api::audit {
namespace {

using testing::invalid;

// Sets all thirteen members, in the order in which the text form is expected to print them further
// down.
const std::string entryJson = R"({
    "eventId": "0f8fad5b-d9cb-469f-a165-70867728950e", "occurredAt": "2026-02-03T04:05:06Z",
    "teamCode": "t1", "environment": "prod", "actorUserId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "eventType": "LEAF_CERTIFICATE_REVOKED", "result": "SUCCESS", "resourceType": "LEAF_CERTIFICATE",
    "resourceId": "16fd2706-8baf-433b-82eb-8c7fada847da", "resourceKey": "web-1", "reasonCode": "KEY_COMPROMISE",
    "correlationId": "c-1", "reason": "key leaked"})";

std::string listOf(const std::string& entry) {
    return "[" + entry + "]";
}

TEST(CertificateAuditEntryTest, DecodesTheRevocationList) {
    // Enumeration names must match exactly, so "success" fails where "SUCCESS" passes. The case of
    // the fourteenth member holds just two; it is refused because details is not a known name, not
    // because of a count. An entry may consist of nulls, but may not itself be null.
    testing::expectDecoding<std::vector<CertificateAuditEntry>>({
        {"empty list", "[]", std::nullopt},
        {"full entry", listOf(entryJson), std::nullopt},
        {"entry of nulls", listOf(R"({"actorUserId": null, "reason": null, "eventType": null})"),
         std::nullopt},
        {"empty entry", listOf("{}"), std::nullopt},
        {"result in lower case", listOf(R"({"result": "success"})"), invalid},
        {"unknown event type", listOf(R"({"eventType": "LEAF_CERTIFICATE_RENEWED"})"), invalid},
        {"unknown resource type", listOf(R"({"resourceType": "USER"})"), invalid},
        {"a fourteenth member", listOf(R"({"reason": "x", "details": {}})"), invalid},
        {"null entry", "[null]", invalid},
        {"an object, not a list", entryJson, invalid},
        {"bad instant", listOf(R"({"occurredAt": "yesterday"})"), invalid},
    });
}

TEST(CertificateAuditEntryTest, KeepsOrderAndAbsentFields) {
    const auto entries = util::readJsonText<std::vector<CertificateAuditEntry>>(
        "[" + entryJson + R"(, {"eventType": "ROOT_CERTIFICATE_RETIRED"}])");
    // Both entries are indexed below, so a wrong size has to end the test here.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].eventType, CertificateAuditEventType::LEAF_CERTIFICATE_REVOKED);
    EXPECT_EQ(entries[0].reason, "key leaked");
    EXPECT_EQ(entries[1].eventType, CertificateAuditEventType::ROOT_CERTIFICATE_RETIRED);
    EXPECT_FALSE(entries[1].actorUserId);
    EXPECT_FALSE(entries[1].reason);
    EXPECT_EQ(
        util::toText(entries[0]),
        "CertificateAuditEntry[eventId=0f8fad5b-d9cb-469f-a165-70867728950e, "
        "occurredAt=2026-02-03T04:05:06Z, teamCode=t1, environment=prod, "
        "actorUserId=7c9e6679-7425-40de-944b-e07fc1f90ae7, eventType=LEAF_CERTIFICATE_REVOKED, "
        "result=SUCCESS, resourceType=LEAF_CERTIFICATE, resourceId=16fd2706-8baf-433b-82eb-8c7fada847da, "
        "resourceKey=web-1, reasonCode=KEY_COMPROMISE, correlationId=c-1, reason=key leaked]");
}

// Fixes positions as well as names: a new event type changes the count of 25, and one inserted
// before index 9 also shifts LEAF_ARTIFACT_DOWNLOADED. DENIED has to keep the value 2.
TEST(CertificateAuditEntryTest, EnumerationsInDeclarationOrder) {
    const auto events = util::enumValues<CertificateAuditEventType>();
    ASSERT_EQ(events.size(), 25u);
    EXPECT_EQ(util::enumName(events.front()), "APPLICATION_CA_GENERATED");
    EXPECT_EQ(util::enumName(events[9]), "LEAF_ARTIFACT_DOWNLOADED");
    EXPECT_EQ(util::enumName(events.back()), "CERTIFICATE_OPERATION_DENIED");
    EXPECT_EQ(util::enumValues<CertificateAuditResourceType>().size(), 7u);
    EXPECT_EQ(util::enumValueOf<CertificateAuditResourceType>("LEAF_ISSUANCE"),
              CertificateAuditResourceType::LEAF_ISSUANCE);
    EXPECT_EQ(static_cast<int>(util::enumValueOf<CertificateAuditResult>("DENIED")), 2);
    EXPECT_THROW(util::enumValueOf<CertificateAuditResult>("Denied"), util::ArgumentError);
}

TEST(CertificateAuditHistoryResponseTest, RequiresItsList) {
    // A missing list and a null one are both reported under the name items, while an empty list is
    // accepted. A null inside the list is an ordinary invalid document.
    testing::expectDecoding<CertificateAuditHistoryResponse>({
        {"history",
         R"({"resourceId": "0f8fad5b-d9cb-469f-a165-70867728950e", "resourceType": "ROOT_CERTIFICATE",
                        "items": [{"result": "FAILURE"}], "truncated": true})",
         std::nullopt},
        {"empty list", R"({"items": []})", std::nullopt},
        {"no list", R"({"truncated": true})", "items"},
        {"null list", R"({"items": null})", "items"},
        {"null entry", R"({"items": [null]})", invalid},
    });
    // Building the record directly without a list fails too, so the rule does not depend on the
    // JSON reader.
    EXPECT_THROW(
        util::makeRecord<CertificateAuditHistoryResponse>(std::nullopt, std::nullopt, std::nullopt, false),
        util::NullArgumentError);
}

}  // namespace
}  // namespace keldrow::cert::api::audit
