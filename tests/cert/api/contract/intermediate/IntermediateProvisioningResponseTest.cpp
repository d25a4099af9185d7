/*
 * Checks the JSON of the steps that request an intermediate certificate and import its signed
 * form. Answers are decoded loosely: times and ids remain plain text, blanks survive and absent
 * versions become 0, yet unknown properties and wrong JSON types are refused. Requests are written
 * exactly as filled in.
 */
#include "cert/api/contract/intermediate/IntermediateProvisioningResponse.h"

#include <gtest/gtest.h>

#include "cert/api/contract/intermediate/IntermediatePendingRequestsResponse.h"
#include "cert/api/contract/intermediate/IntermediateSignedImportResponse.h"
#include "support/JsonCases.h"

namespace keldrow::cert::api::contract::intermediate {
namespace {

using testing::invalid;

TEST(IntermediateProvisioningResponseTest, DecodesAnswers) {
    // Since the times are kept as text, "not a time" decodes, while 1700000000 fails for being a
    // number instead of a string.
    testing::expectDecoding<IntermediateProvisioningResponse>({
        {"new request",
         R"({"requestId": "r1", "teamCode": "t1", "environment": "prod", "name": "ica", "algorithm": "ecdsa-p256",
             "status": "PENDING", "csrPem": "-----BEGIN CERTIFICATE REQUEST-----", "createdAtUtc": "2026-01-31T12:00:00Z",
             "expiresAtUtc": "not a time", "version": 1, "familyVersion": 2})",
         std::nullopt},
        {"no csr and no versions", R"({"requestId": "r1"})", std::nullopt},
        {"blank texts", R"({"requestId": " ", "name": ""})", std::nullopt},
        {"extra property", R"({"requestId": "r1", "keyPem": "x"})", invalid},
        {"time as a number", R"({"createdAtUtc": 1700000000})", invalid},
    });
    const auto response = util::readJsonText<IntermediateProvisioningResponse>(R"({"requestId": " r1 "})");
    // Text is not trimmed on the way in, so the caller sees the blanks that were sent.
    EXPECT_EQ(response.requestId, " r1 ");
    EXPECT_FALSE(response.csrPem);
    // These versions are plain numbers: absent reads as 0, which cannot be told apart from a
    // version 0 that was sent.
    EXPECT_EQ(response.version, 0);
    EXPECT_EQ(response.familyVersion, 0);

    // The intermediateId is text here too, so "not-a-uuid" is accepted, unlike in the retire
    // answer.
    testing::expectDecoding<IntermediateSignedImportResponse>({
        {"activated",
         R"({"requestId": "r1", "intermediateId": "not-a-uuid", "status": "ACTIVE",
             "activatedAtUtc": "2026-01-31T12:00:00Z", "fingerprintSha256": "ab", "requestVersion": 2,
             "intermediateVersion": 1, "familyVersion": 3})",
         std::nullopt},
        {"extra property", R"({"requestId": "r1", "chainPem": "x"})", invalid},
    });
}

TEST(IntermediateProvisioningResponseTest, PendingListReadsAbsentAsEmpty) {
    // A null list is treated like an absent one, but a null entry in the list is refused. A
    // summary does not know csrPem, although the full answer for a single request does.
    testing::expectDecoding<IntermediatePendingRequestsResponse>({
        {"no items", "{}", std::nullopt},
        {"null items", R"({"items": null})", std::nullopt},
        {"summary with an extra property", R"({"items": [{"requestId": "r1", "csrPem": "x"}]})", invalid},
        {"null summary", R"({"items": [null]})", invalid},
    });
    EXPECT_TRUE(util::readJsonText<IntermediatePendingRequestsResponse>(R"({"items": null})").items.empty());
    const auto pending = util::readJsonText<IntermediatePendingRequestsResponse>(
        R"({"items": [{"requestId": "c"}, {"requestId": "a", "version": 4}, {"requestId": "b"}]})");
    ASSERT_EQ(pending.items.size(), 3u);
    // The order c, a, b of the body is kept rather than sorted by id.
    EXPECT_EQ(pending.items[0].requestId, "c");
    EXPECT_EQ(pending.items[1].version, 4);
    EXPECT_EQ(pending.items[2].requestId, "b");
    EXPECT_EQ(
        util::toText(IntermediatePendingRequestsResponse{{pending.items[0]}}),
        "IntermediatePendingRequestsResponse[items=[IntermediatePendingRequestSummary[requestId=c, "
        "environment=null, name=null, algorithm=null, status=null, createdAtUtc=null, expiresAtUtc=null, "
        "version=0]]]");
}

TEST(IntermediateProvisioningResponseTest, WritesRequestsAsGiven) {
    testing::expectWrites(IntermediateProvisioningRequest{"t1", "prod", "ica", "ecdsa-p256", "CN=Issuing CA"},
                       R"({"teamCode":"t1","environment":"prod","name":"ica","algorithm":"ecdsa-p256",)"
                       R"("subjectDn":"CN=Issuing CA"})");
    // Absent and empty stay distinct in the output: std::nullopt becomes null, while an empty
    // string becomes "". The spaces and the capital in " T1 " are left alone.
    testing::expectWrites(
        IntermediateProvisioningRequest{" T1 ", std::nullopt, "", std::nullopt, std::nullopt},
        R"({"teamCode":" T1 ","environment":null,"name":"","algorithm":null,"subjectDn":null})");
    // Of the three expected versions only the active one is absent here; it is still written, as
    // null.
    testing::expectWrites(IntermediateSignedImportRequest{"", "", 3, std::nullopt, 5},
                       R"({"intermediateCertPem":"","chainPem":"","expectedRequestVersion":3,)"
                       R"("expectedActiveVersion":null,"expectedFamilyVersion":5})");
}

}  // namespace
}  // namespace keldrow::cert::api::contract::intermediate
