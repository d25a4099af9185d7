#include "cli/service/ca/RootCaBackupPayload.h"

#include <gtest/gtest.h>

#include <functional>

#include "cli/service/ca/RootCaBackupSamples.h"
#include "client/tls/origin/TlsOrigin.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {
namespace {

using cert::api::contract::scope::PkiScope;

const std::string certificatePem = testing::sampleRootPem;

RootCaBackupPayload validPayload() {
    return testing::samplePayload();
}

// The message of the argument error that `validate` raises, or "" when it passes.
std::string refusalOf(const RootCaBackupPayload& payload) {
    try {
        payload.validate();
        return "";
    } catch (const util::ArgumentError& e) {
        return e.what();
    }
}

TEST(RootCaBackupPayloadTest, ValidateReportsTheFirstBrokenRule) {
    struct Case {
        std::string name;
        std::function<void(RootCaBackupPayload&)> change;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"complete", [](auto&) {}, ""},
        {"format in lower case", [](auto& p) { p.format = "keldrow_application_ca_backup"; },
         "Unsupported Root CA backup format"},
        {"format absent", [](auto& p) { p.format.reset(); }, "Unsupported Root CA backup format"},
        {"origin absent", [](auto& p) { p.origin.reset(); }, "TLS origin is required."},
        {"origin with a path", [](auto& p) { p.origin = "https://pki.example.test/api"; },
         "TLS origin must not contain a request path."},
        {"origin without the port is accepted as it is",
         [](auto& p) { p.origin = "https://pki.example.test"; }, ""},
        {"scope absent", [](auto& p) { p.scope.reset(); }, "Root CA backup scope is missing"},
        {"root certificate without its end line",
         [](auto& p) { p.rootCertificatePem = "-----BEGIN CERTIFICATE-----\nMIIB\n"; },
         "Root CA backup field is missing or invalid: rootCertificatePem"},
        {"root certificate blank", [](auto& p) { p.rootCertificatePem = "  \n"; },
         "Root CA backup field is missing or invalid: rootCertificatePem"},
        {"root key absent", [](auto& p) { p.rootPrivateKeyPem.reset(); },
         "Root CA backup field is missing or invalid: rootPrivateKeyPem"},
        {"root key without an end line",
         [](auto& p) { p.rootPrivateKeyPem = util::SecretString("-----BEGIN PRIVATE KEY-----\nAAAA\n"); },
         "Root CA backup field is missing or invalid: rootPrivateKeyPem"},
        {"root key that is a certificate",
         [](auto& p) { p.rootPrivateKeyPem = util::SecretString(certificatePem); },
         "Root CA backup field is missing or invalid: rootPrivateKeyPem"},
        {"EC key label",
         [](auto& p) {
             p.rootPrivateKeyPem =
                 util::SecretString("-----BEGIN EC PRIVATE KEY-----\nAA\n-----END EC PRIVATE KEY-----\n");
         },
         ""},
        {"encrypted key passes here and fails at signing",
         [](auto& p) {
             p.rootPrivateKeyPem = util::SecretString(
                 "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAA\n-----END ENCRYPTED PRIVATE KEY-----\n");
         },
         ""},
        {"intermediate certificate absent", [](auto& p) { p.intermediateCertificatePem.reset(); },
         "Root CA backup field is missing or invalid: intermediateCertificatePem"},
        {"fingerprint of 64 characters that are not hex",
         [](auto& p) { p.rootFingerprintSha256 = std::string(64, 'z'); }, ""},
        {"fingerprint upper case with colons",
         [](auto& p) {
             std::string colons;
             for (int i = 0; i < 32; ++i) {
                 colons += (i ? ":" : "") + std::string("AB");
             }
             p.rootFingerprintSha256 = colons;
         },
         "Root CA backup fingerprint is missing or invalid"},
        {"fingerprint blank", [](auto& p) { p.rootFingerprintSha256 = std::string(64, ' '); },
         "Root CA backup fingerprint is missing or invalid"},
        {"fingerprint absent", [](auto& p) { p.rootFingerprintSha256.reset(); },
         "Root CA backup fingerprint is missing or invalid"},
        {"wrong format and no scope report the format",
         [](auto& p) {
             p.format = "OTHER";
             p.scope.reset();
         },
         "Unsupported Root CA backup format"},
        {"no scope and no root certificate report the scope",
         [](auto& p) {
             p.scope.reset();
             p.rootCertificatePem.reset();
         },
         "Root CA backup scope is missing"},
        {"unchecked components may be absent",
         [](auto& p) {
             p.exportedAt.reset();
             p.intermediateFingerprintSha256.reset();
             p.rootNotAfter.reset();
             p.intermediateNotAfter = "not an instant";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RootCaBackupPayload payload = validPayload();
        c.change(payload);
        EXPECT_EQ(refusalOf(payload), c.refusal);
    }
}

TEST(RootCaBackupPayloadTest, OriginRefusalIsTheNormalisersOwnError) {
    RootCaBackupPayload payload = validPayload();
    payload.origin = "http://pki.example.test:8080";
    EXPECT_THROW(payload.validate(), client::tls::origin::TlsOriginException);
}

TEST(RootCaBackupPayloadTest, WritesCompactJsonInComponentOrder) {
    RootCaBackupPayload payload = validPayload();
    payload.intermediateNotAfter.reset();
    EXPECT_EQ(
        payload.toJson(),
        R"({"format":"KELDROW_APPLICATION_CA_BACKUP","exportedAt":"2027-01-15T08:30:00.125Z",)"
        R"("origin":"https://pki.example.test:443","scope":{"team":"blue","environment":"prod"},)"
        R"("rootCertificatePem":"-----BEGIN CERTIFICATE-----\nMIIBroot\n-----END CERTIFICATE-----\n",)"
        R"("intermediateCertificatePem":"-----BEGIN CERTIFICATE-----\nMIIBintermediate\n-----END CERTIFICATE-----\n",)"
        R"("rootPrivateKeyPem":"-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWtleQ==\n-----END PRIVATE KEY-----\n",)"
        R"("rootFingerprintSha256":")" +
            std::string(64, 'a') + R"(","intermediateFingerprintSha256":")" + std::string(64, 'b') +
            R"(","rootNotAfter":"2047-01-15T08:30:00Z","intermediateNotAfter":null})");
}

TEST(RootCaBackupPayloadTest, ReadsBackWhatItWrites) {
    const RootCaBackupPayload payload = validPayload();
    EXPECT_EQ(RootCaBackupPayload::fromJson(payload.toJson()), payload);
    RootCaBackupPayload sparse;
    sparse.format = "KELDROW_APPLICATION_CA_BACKUP";
    EXPECT_EQ(RootCaBackupPayload::fromJson(sparse.toJson()), sparse);
}

TEST(RootCaBackupPayloadTest, ReadsByNameIgnoringUnknownPropertiesAndOrder) {
    const RootCaBackupPayload payload = RootCaBackupPayload::fromJson(
        R"({"futureField":{"nested":[1,2]},"rootFingerprintSha256":"ff","format":"KELDROW_APPLICATION_CA_BACKUP",)"
        R"("scope":{"environment":"prod","team":"Blue","extra":true},"origin":null})");
    EXPECT_EQ(payload.format, "KELDROW_APPLICATION_CA_BACKUP");
    EXPECT_EQ(payload.rootFingerprintSha256, "ff");
    EXPECT_EQ(payload.scope, PkiScope("blue", "prod"));
    EXPECT_FALSE(payload.origin);
    EXPECT_FALSE(payload.rootPrivateKeyPem);
    EXPECT_FALSE(payload.exportedAt);
}

TEST(RootCaBackupPayloadTest, ScopeWithoutTeamOrEnvironmentIsTheDefaultScope) {
    RootCaBackupPayload payload = validPayload();
    util::Json json = util::Json::parse(payload.toJson());
    json["scope"] = util::Json::object();
    const RootCaBackupPayload read = RootCaBackupPayload::fromJson(json.dump());
    EXPECT_EQ(read.scope, PkiScope::defaults());
    EXPECT_NO_THROW(read.validate());
    json.erase("scope");
    EXPECT_EQ(refusalOf(RootCaBackupPayload::fromJson(json.dump())), "Root CA backup scope is missing");
}

TEST(RootCaBackupPayloadTest, RefusesJsonItCannotReadWithoutQuotingIt) {
    const std::vector<std::string> documents = {
        "",
        R"({"rootPrivateKeyPem":"-----BEGIN PRIVATE KEY-----secret-key-bytes)",
        R"(["-----BEGIN PRIVATE KEY-----secret-key-bytes"])",
        R"({"rootPrivateKeyPem":{"secret-key-bytes":1}})",
        R"({"rootFingerprintSha256":64})",
        R"({"scope":"blue"})",
        R"({"scope":{"team":"Not A Team"}})",
        R"({"scope":{"team":7}})",
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document);
        try {
            RootCaBackupPayload::fromJson(document);
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()).find("secret-key-bytes"), std::string::npos) << e.what();
        }
    }
}

TEST(RootCaBackupPayloadTest, TextFormMasksTheKey) {
    const std::string text = util::toText(validPayload());
    EXPECT_EQ(text.find("c2VjcmV0LWtleQ"), std::string::npos) << text;
    EXPECT_NE(text.find("rootPrivateKeyPem=****"), std::string::npos) << text;
}

}  // namespace
}  // namespace keldrow::cli::service::ca
