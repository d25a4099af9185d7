#include "cert/api/contract/leaf/LeafListResponse.h"

#include <gtest/gtest.h>

#include "cert/api/contract/leaf/LeafGenerateRequest.h"
#include "cert/api/contract/leaf/LeafOutputProfile.h"
#include "cert/api/contract/leaf/LeafRevokeRequest.h"
#include "support/JsonCases.h"

namespace keldrow::cert::api::contract::leaf {
namespace {

using testing::invalid;

const std::string summary = R"({
    "id": "0f8fad5b-d9cb-469f-a165-70867728950e", "issuanceId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "environment": "prod", "name": "web", "intermediateId": "16fd2706-8baf-433b-82eb-8c7fada847da",
    "subjectDn": "CN=web", "sans": [{"type": "DNS", "value": "web.test"}, {"type": "IP", "value": "10.0.0.1"}],
    "keyAlgorithm": "ecdsa-p256", "serialNumber": "0a", "fingerprintSha256": "ab", "notBefore": "2026-01-01T00:00:00Z",
    "notAfter": "2026-03-01T00:00:00Z", "status": "ACTIVE", "createdAt": "2026-01-01T00:00:00Z", "version": 1,
    "revokedAt": null, "revokeReason": null})";

std::string listWith(const std::string& item) {
    return R"({"teamCode": "t1", "environment": "prod", "items": [)" + item + "]}";
}

TEST(LeafListResponseTest, DecodesListAnswers) {
    testing::expectDecoding<LeafListResponse>({
        {"one leaf", listWith(summary), std::nullopt},
        {"status that names no constant", listWith(R"({"status": "SUSPENDED"})"), std::nullopt},
        {"no items", R"({"teamCode": "t1"})", std::nullopt},
        {"SAN type in lower case", listWith(R"({"sans": [{"type": "dns", "value": "a"}]})"), invalid},
        {"SAN with an extra property",
         listWith(R"({"sans": [{"type": "DNS", "value": "a", "critical": true}]})"), invalid},
        {"summary with an extra property", listWith(R"({"name": "web", "profile": "BOTH"})"), invalid},
        {"null summary", listWith("null"), invalid},
        {"version as text", listWith(R"({"version": "1"})"), invalid},
    });
    const auto list = util::readJsonText<LeafListResponse>(listWith(R"({"status": "SUSPENDED"})"));
    EXPECT_EQ(list.items->at(0).status, "SUSPENDED");
    EXPECT_EQ(list.items->at(0).version, 0);
    EXPECT_FALSE(list.items->at(0).sans);
    EXPECT_FALSE(util::readJsonText<LeafListResponse>(R"({"items": null})").items);

    const auto full = util::readJsonText<LeafListResponse>(listWith(summary));
    EXPECT_EQ(full.items->at(0).sans,
              (std::vector<LeafSan>{{LeafSanType::DNS, "web.test"}, {LeafSanType::IP, "10.0.0.1"}}));
    EXPECT_EQ(util::toText(*full.items->at(0).sans),
              "[LeafSan[type=DNS, value=web.test], LeafSan[type=IP, value=10.0.0.1]]");
}

TEST(LeafListResponseTest, DecodesRevokeAnswers) {
    testing::expectDecoding<LeafRevokeResponse>({
        {"revoked",
         R"({"issuanceId": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "status": "REVOKED",
             "revokedAt": "2026-02-01T00:00:00Z", "version": 2})",
         std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"status that names no constant", R"({"status": "SUSPENDED"})", invalid},
        {"status in lower case", R"({"status": "revoked"})", invalid},
    });
}

TEST(LeafListResponseTest, WritesRequestsUnchecked) {
    LeafGenerateRequest request{"t1",
                                "prod",
                                " ",
                                "web.test",
                                std::vector<LeafSan>{},
                                "rsa-3072",
                                0,
                                util::enumName(LeafOutputProfile::PEM_ONLY),
                                "GENERATE",
                                std::nullopt,
                                std::nullopt};
    testing::expectWrites(
        request, R"({"teamCode":"t1","environment":"prod","name":" ","commonName":"web.test","sans":[],)"
                 R"("algorithm":"rsa-3072","validityDays":0,"outputProfile":"PEM_ONLY","keyMode":"GENERATE",)"
                 R"("csrPem":null,"pkcs12Password":null})");
    request.sans = std::vector<LeafSan>{LeafSan::fromText("dns", "a.test")};
    request.pkcs12Password = util::SecretString("p12-secret");
    EXPECT_EQ(util::writeJson(request)["pkcs12Password"], "p12-secret");
    EXPECT_EQ(util::writeJson(request)["sans"].dump(), R"([{"type":"DNS","value":"a.test"}])");

    const LeafArtifactDownloadRequest download{"BOTH", util::SecretString("p12-secret")};
    testing::expectWrites(download, R"({"outputProfile":"BOTH","pkcs12Password":"p12-secret"})");
    testing::expectWrites(LeafRevokeRequest{7, "rotated"}, R"({"expectedVersion":7,"reason":"rotated"})");

    for (const std::string& text : {util::toText(request), util::toText(download)}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find("p12-secret"), std::string::npos);
        EXPECT_NE(text.find("pkcs12Password=****"), std::string::npos);
    }
    EXPECT_EQ(util::toText(download), "LeafArtifactDownloadRequest[outputProfile=BOTH, pkcs12Password=****]");
}

}  // namespace
}  // namespace keldrow::cert::api::contract::leaf
