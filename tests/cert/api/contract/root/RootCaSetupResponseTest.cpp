#include "cert/api/contract/root/RootCaSetupResponse.h"

#include <gtest/gtest.h>

#include "cert/api/contract/root/RootCaSetupRequest.h"
#include "support/JsonCases.h"

namespace keldrow::cert::api::contract::root {
namespace {

using scope::PkiScope;
using testing::invalid;
using testing::patched;

const std::string certificatePem = "-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n";
const std::string keyPem = "-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n";

const std::string answer = R"({
    "scope": {"team": "T1", "environment": " prod "}, "rootId": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "familyStatus": "PROVISIONING", "setupState": "ROOT_KEY_DELIVERY_PENDING",
    "rootCertificatePem": ")" +
                           certificatePem + R"(", "intermediateCertificatePem": ")" + certificatePem +
                           R"(", "rootPrivateKeyPem": ")" + keyPem + R"(",
    "rootFingerprintSha256": "AB:CD", "intermediateFingerprintSha256": "x",
    "rootNotBefore": "2026-01-01T00:00:00Z", "rootNotAfter": "2036-01-01T00:00:00Z",
    "intermediateNotBefore": "2026-01-01T00:00:00Z", "intermediateNotAfter": "2031-01-01T00:00:00Z",
    "familyVersion": 1, "rootVersion": 0, "intermediateVersion": 0, "leafIssuanceReady": false})";

TEST(RootCaSetupResponseTest, ChecksTheAnswerInOrder) {
    const auto with = [](const std::string& patch) { return patched(answer, patch); };
    testing::expectDecoding<RootCaSetupResponse>({
        {"pending setup", answer, std::nullopt},
        {"completed setup", with(R"({"setupState": "COMPLETED", "leafIssuanceReady": true})"), std::nullopt},
        {"key given as a certificate block", with(R"({"rootPrivateKeyPem": ")" + certificatePem + R"("})"),
         std::nullopt},
        {"certificates given as key blocks",
         with(R"({"rootCertificatePem": "x )" + keyPem + R"(", "intermediateCertificatePem": ")" + keyPem +
              R"("})"),
         std::nullopt},
        {"validity in the wrong order", with(R"({"rootNotBefore": "2040-01-01T00:00:00Z"})"), std::nullopt},
        {"family status that does not fit", with(R"({"familyStatus": "RETIRED"})"), std::nullopt},
        {"no family version", with(R"({"familyVersion": null})"), std::nullopt},

        {"no rootId nor root certificate", with(R"({"rootId": null, "rootCertificatePem": null})"),
         "scope, rootId, familyStatus, and setupState are required"},
        {"no scope", with(R"({"scope": null})"), "scope, rootId, familyStatus, and setupState are required"},
        {"no setup state", with(R"({"setupState": null, "rootVersion": -1})"),
         "scope, rootId, familyStatus, and setupState are required"},
        {"no family status", with(R"({"familyStatus": null})"),
         "scope, rootId, familyStatus, and setupState are required"},
        {"blank root certificate", with(R"({"rootCertificatePem": " \n "})"),
         "rootCertificatePem is required"},
        {"root certificate not PEM", with(R"({"rootCertificatePem": "MIIB", "rootPrivateKeyPem": null})"),
         "rootCertificatePem must be PEM encoded"},
        {"blank intermediate, no key",
         with(R"({"intermediateCertificatePem": "", "rootPrivateKeyPem": null})"),
         "intermediateCertificatePem is required"},
        {"intermediate in lower case",
         with(R"({"intermediateCertificatePem": "-----begin certificate-----"})"),
         "intermediateCertificatePem must be PEM encoded"},
        {"no key", with(R"({"rootPrivateKeyPem": null})"), "rootPrivateKeyPem is required"},
        {"EC key label", with(R"({"rootPrivateKeyPem": "-----BEGIN EC PRIVATE KEY-----\nx"})"),
         "rootPrivateKeyPem must be PEM encoded"},
        {"RSA key label", with(R"({"rootPrivateKeyPem": "-----BEGIN RSA PRIVATE KEY-----\nx"})"),
         "rootPrivateKeyPem must be PEM encoded"},
        {"encrypted key label", with(R"({"rootPrivateKeyPem": "-----BEGIN ENCRYPTED PRIVATE KEY-----\nx"})"),
         "rootPrivateKeyPem must be PEM encoded"},
        {"blank root fingerprint", with(R"({"rootFingerprintSha256": "\u2003", "rootNotAfter": null})"),
         "rootFingerprintSha256 is required"},
        {"no intermediate fingerprint", with(R"({"intermediateFingerprintSha256": null})"),
         "intermediateFingerprintSha256 is required"},
        {"no intermediate start", with(R"({"intermediateNotBefore": null, "familyVersion": -1})"),
         "certificate validity is required"},
        {"negative intermediate version", with(R"({"intermediateVersion": -1, "leafIssuanceReady": true})"),
         "versions must be non-negative"},
        {"pending with leaf issuance", with(R"({"leafIssuanceReady": true})"),
         "incomplete setup cannot enable leaf issuance"},
        {"completed without leaf issuance", with(R"({"setupState": "COMPLETED"})"),
         "completed setup must enable leaf issuance"},
        {"completed, flag left out", with(R"({"setupState": "COMPLETED", "leafIssuanceReady": null})"),
         "completed setup must enable leaf issuance"},

        {"unknown setup state", with(R"({"setupState": "DONE"})"), invalid},
        {"family status in lower case", with(R"({"familyStatus": "ready"})"), invalid},
        {"scope the PKI scope refuses", with(R"({"scope": {"team": "a..b"}})"), invalid},
        {"extra property", with(R"({"rootPrivateKeyPassword": "x"})"), invalid},
    });
}

TEST(RootCaSetupResponseTest, KeepsTheAnswerAndHidesTheKey) {
    const auto response = util::readJsonText<RootCaSetupResponse>(answer);
    EXPECT_EQ(response.scope, PkiScope("t1", "prod"));
    EXPECT_EQ(response.rootFingerprintSha256, "AB:CD");
    EXPECT_EQ(response.rootPrivateKeyPem->reveal(),
              keyPem.substr(0, 27) + "\n" + "MIIE\n-----END PRIVATE KEY-----\n");
    const std::string text = util::toText(response);
    EXPECT_EQ(text.find("MIIE"), std::string::npos);
    EXPECT_NE(text.find("rootPrivateKeyPem=****"), std::string::npos);
    EXPECT_EQ(text.rfind("RootCaSetupResponse[scope=PkiScope[team=t1, environment=prod], rootId=", 0), 0u);
}

TEST(RootCaSetupRequestTest, NormalisesAndChecksTheSubject) {
    struct Case {
        std::string name;
        std::optional<std::string> commonName;
        std::optional<std::string> stored;  // absent: refused with `message`
        std::string message;
    };
    const std::string longest(200, 'c');
    std::string emoji50;  // 50 code points of two UTF-16 units and four bytes each
    for (int i = 0; i < 50; ++i) {
        emoji50 += "\U0001F600";
    }
    const std::vector<Case> cases = {
        {"spaces around", "  Root CA \t", "Root CA", ""},
        {"200 characters", longest, longest, ""},
        {"200 characters and spaces", "  " + longest + " ", longest, ""},
        {"200 UTF-16 units in 300 bytes", std::string(100, 'c') + emoji50, std::string(100, 'c') + emoji50,
         ""},
        {"201 UTF-16 units", std::string(101, 'c') + emoji50, std::nullopt,
         "commonName must be at most 200 characters"},
        {"201 characters", longest + "c", std::nullopt, "commonName must be at most 200 characters"},
        {"absent", std::nullopt, std::nullopt, "commonName is required"},
        {"empty", "", std::nullopt, "commonName is required"},
        {"spaces only", "   ", std::nullopt, "commonName is required"},
        {"em spaces only", "\u2003\u2003", std::nullopt, "commonName is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored) {
            EXPECT_EQ(
                util::makeRecord<RootCaSetupRequest>(std::nullopt, c.commonName, std::nullopt, std::nullopt)
                    .commonName,
                c.stored);
            continue;
        }
        try {
            util::makeRecord<RootCaSetupRequest>(PkiScope::defaults(), c.commonName, "O", "OU");
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(RootCaSetupRequestTest, WritesDefaultsForWhatIsMissing) {
    testing::expectWrites(util::makeRecord<RootCaSetupRequest>(std::nullopt, " Root ", std::nullopt, " Ops "),
                       R"({"scope":{"team":"default","environment":"default"},"commonName":"Root",)"
                       R"("organization":"","organizationalUnit":"Ops"})");
    const auto request =
        util::makeRecord<RootCaSetupRequest>(PkiScope("t1", "dev"), "Root", "Org", std::nullopt);
    EXPECT_EQ(
        util::toText(request),
        "RootCaSetupRequest[scope=PkiScope[team=t1, environment=dev], commonName=Root, organization=Org, "
        "organizationalUnit=]");
}

TEST(RootCaSetupRequestTest, CompletionRefusesNegativeVersions) {
    testing::expectWrites(util::makeRecord<RootCaSetupCompletionRequest>(std::nullopt, 0, false),
                       R"({"scope":{"team":"default","environment":"default"},"expectedVersion":0,)"
                       R"("encryptedRootKeyExportAcknowledged":false})");
    EXPECT_EQ(util::makeRecord<RootCaSetupCompletionRequest>(PkiScope("t1", "dev"), 5, true).expectedVersion,
              5);
    try {
        util::makeRecord<RootCaSetupCompletionRequest>(std::nullopt, -1, true);
        ADD_FAILURE() << "accepted";
    } catch (const util::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "expectedVersion must be non-negative");
    }
}

}  // namespace
}  // namespace keldrow::cert::api::contract::root
