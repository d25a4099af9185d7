/*
 * Exercises the check that a signing Root is the server's current, active one, with a fake client
 * that returns whatever `root` a test has set before the call. Two generated Roots play the
 * current and the outdated one; the first is wrapped in a complete server answer, which tests then
 * spoil one detail at a time. A thrown user message is turned into a comparable value, so its
 * text, reason and next step can be asserted. The fake's journal shows which requests reached the
 * server, and so which refusals came before it was asked.
 */
#include "cli/service/ca/ApplicationRootAuthorityService.h"

#include <gtest/gtest.h>

#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cert/x509/CertificateCodec.h"
#include "cert/x509/PemCodec.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/ca/CaCertificateGenerator.h"
#include "cli/service/ca/ServerCaTestSupport.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {
namespace {

using namespace testing;
using cert::api::contract::CertificateKeyAlgorithm;
using cert::api::contract::family::PkiFamilyStatus;
using cert::x509::CertificateCodec;
using cert::x509::PemCodec;

constexpr std::string_view base = "https://pki.example";

// Both Roots are function-local statics, made on the first call and shared by all tests in the
// process. Each generation makes a new key, so building them per call would change the
// fingerprints and serverRoot() would no longer equal itself. 0 selects the current Root, any
// other number the older one.
const CaCertificateGenerator::GeneratedCertificate& rootMaterial(int which) {
    static const CaCertificateGenerator generator{
        cert::api::identity::KeldrowCertificateIdentity::productUuidText};
    // The clock is read once for both Roots, so they share their validity and differ by name and
    // key, not by age. It has to stand before them because statics are initialized in the order
    // they are reached.
    static const auto validity = CaCertificateGenerator::rootValidity(util::Instant::now());
    static const auto current = generator.generateRoot("current-root", CertificateKeyAlgorithm::ECDSA_P256,
                                                       validity.notBefore, validity.notAfter);
    static const auto older = generator.generateRoot("older-root", CertificateKeyAlgorithm::ECDSA_P256,
                                                     validity.notBefore, validity.notAfter);
    return which == 0 ? current : older;
}

// Returns a complete answer by value that passes the check for blue/prod. A test may edit its copy
// freely, and a second call gives an equal, unspoiled one to compare with.
contract::root::RootCertificateResponse serverRoot() {
    const auto& root = rootMaterial(0).certificate;
    contract::root::RootCertificateResponse response;
    response.scope = contract::scope::PkiScope("blue", "prod");
    response.rootId = util::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    response.familyStatus = PkiFamilyStatus::READY;
    response.certificatePem = PemCodec::toPem(root);
    // Forced to upper case so that the accepted answer also shows that an upper-case fingerprint
    // passes both the format check and the comparison with the certificate.
    response.fingerprintSha256 = util::toUpperCase(CertificateCodec::fingerprintSha256(root));
    return response;
}

// The defaulted equality covers all three fields, so one EXPECT_EQ can pin a whole refusal,
// including its next step.
struct Refusal {
    std::string message;
    failure::CliFailureReason reason = failure::CliFailureReason::INTERNAL;
    std::string next;
    bool operator==(const Refusal&) const = default;
};

// An empty result means the call returned normally. An exception of another type is not caught
// here and reaches the test, which keeps a server failure from being mistaken for a refusal.
std::optional<Refusal> refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const failure::CliUserMessageException& e) {
        // Checked here so that each refusal caught through this helper must be marked as expected,
        // without every test repeating it.
        EXPECT_TRUE(e.expected());
        // A missing next action becomes an empty string, so a search for a command in it simply
        // finds nothing and the assertion fails.
        return Refusal{e.what(), e.reason(), e.nextAction().value_or("")};
    }
    return std::nullopt;
}

class ApplicationRootAuthorityServiceTest : public ::testing::Test {
  protected:
    // Must be declared before the service: members are built in declaration order, and the service
    // is constructed from parts of this one. Tests change the client's answer after construction,
    // and the service sees the change.
    ServerCaFixture f;
    ApplicationRootAuthorityService service{f.sessions, f.client};

    // The defaults form a request that matches serverRoot(), so a test names only the argument it
    // wants to be wrong. Team and environment are optional because a missing value is one of the
    // tested inputs.
    std::optional<Refusal> check(std::optional<std::string> team = "blue",
                                 std::optional<std::string> environment = "prod",
                                 const cert::x509::Certificate& signing = rootMaterial(0).certificate) {
        return refusalOf([&] { service.requireCurrentRoot(base, team, environment, signing); });
    }
};

TEST_F(ApplicationRootAuthorityServiceTest, TheCurrentActiveRootOfTheScopeIsReturned) {
    f.client.root = serverRoot();
    const auto root = service.requireCurrentRoot(base, "blue", "prod", rootMaterial(0).certificate);
    EXPECT_EQ(root, serverRoot());
    // One entry means one read: the Root is fetched once, with the first token, and nothing else
    // is requested.
    EXPECT_EQ(f.client.journal, (std::vector<std::string>{"root token-1 blue/prod"}));
    EXPECT_EQ(f.sessions.scopes, (std::vector<std::string>{"blue/prod"}));
}

// Each row breaks one thing in an otherwise good answer or request, except the row that combines
// two faults to prove which check comes first. A new check in the service needs its row at the
// matching position.
TEST_F(ApplicationRootAuthorityServiceTest, EveryFailedCheckIsItsOwnRefusalInOrder) {
    using R = failure::CliFailureReason;
    // Taken straight from the certificates, because the expected messages quote the codec's
    // spelling and not the upper-case one in the answer.
    const auto current = CertificateCodec::fingerprintSha256(rootMaterial(0).certificate);
    const auto older = CertificateCodec::fingerprintSha256(rootMaterial(1).certificate);
    // `change` edits a fresh server answer, while `team` and `signing` alter the request;
    // `signing` is the number passed to rootMaterial().
    struct Case {
        std::string name;
        std::function<void(contract::root::RootCertificateResponse&)> change;
        std::optional<std::string> team;
        int signing;
        std::string message;
        R reason;
    };
    // READY alone is not enough: a revocation or retirement time also refuses, though the message
    // still shows status=READY. The colon row puts one colon after two of the 64 digits, giving 65
    // characters, so separators are not stripped. In the inconsistent row the stated fingerprint
    // equals that of the signing Root while the certificate is the current one; comparing the
    // stated fingerprint alone would accept it.
    const std::vector<Case> cases{
        {"no scope", [](auto& r) { r.scope.reset(); }, "blue", 0,
         "The server did not return a complete current Root identity; no Intermediate was created.",
         R::CERTIFICATE_MATERIAL},
        {"no root id", [](auto& r) { r.rootId.reset(); }, "blue", 0,
         "The server did not return a complete current Root identity; no Intermediate was created.",
         R::CERTIFICATE_MATERIAL},
        // Team codes are compared exactly.
        {"other case", [](auto&) {}, "Blue", 0,
         "The signing material belongs to Blue/prod, but the authenticated server returned Root state for "
         "blue/prod. No Intermediate was created.",
         R::CONFLICT},
        {"other scope", [](auto& r) { r.scope = contract::scope::PkiScope("red", "prod"); }, "blue", 0,
         "The signing material belongs to blue/prod, but the authenticated server returned Root state for "
         "red/prod. No Intermediate was created.",
         R::CONFLICT},
        {"retired family", [](auto& r) { r.familyStatus = PkiFamilyStatus::RETIRED; }, "blue", 0,
         "The server Root is not active for signing (status=RETIRED). No Intermediate was created.",
         R::CONFLICT},
        {"no status", [](auto& r) { r.familyStatus.reset(); }, "blue", 0,
         "The server Root is not active for signing (status=unknown). No Intermediate was created.",
         R::CONFLICT},
        {"ready but revoked", [](auto& r) { r.revokedAt = util::Instant::parse("2027-01-01T00:00:00Z"); },
         "blue", 0, "The server Root is not active for signing (status=READY). No Intermediate was created.",
         R::CONFLICT},
        {"ready but retired", [](auto& r) { r.retiredAt = util::Instant::parse("2027-01-01T00:00:00Z"); },
         "blue", 0, "The server Root is not active for signing (status=READY). No Intermediate was created.",
         R::CONFLICT},
        {"colons", [&](auto& r) { r.fingerprintSha256 = current.substr(0, 2) + ":" + current.substr(2, 62); },
         "blue", 0, "The server Root fingerprint is missing or malformed; no Intermediate was created.",
         R::CERTIFICATE_MATERIAL},
        {"no fingerprint", [](auto& r) { r.fingerprintSha256.reset(); }, "blue", 0,
         "The server Root fingerprint is missing or malformed; no Intermediate was created.",
         R::CERTIFICATE_MATERIAL},
        {"no certificate", [](auto& r) { r.certificatePem = " "; }, "blue", 0,
         "The server Root response did not include its public certificate; no Intermediate was created.",
         R::CERTIFICATE_MATERIAL},
        {"unreadable certificate", [](auto& r) { r.certificatePem = "-----BEGIN CERTIFICATE-----\nAA==\n"; },
         "blue", 0, "The server returned an unreadable Root certificate; no Intermediate was created.",
         R::CERTIFICATE_MATERIAL},
        // Inconsistent metadata is found before the signing Root is compared.
        {"inconsistent", [&](auto& r) { r.fingerprintSha256 = older; }, "blue", 1,
         "The server returned inconsistent Root metadata; no Intermediate was created.",
         R::CERTIFICATE_MATERIAL},
        {"older root", [](auto&) {}, "blue", 1,
         "The selected signing Root is out of date. Its public fingerprint is " + older +
             ", while the current server Root is " + current + ". No Intermediate was created.",
         R::CONFLICT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every row, so that an earlier row's change cannot cause a later refusal.
        auto answer = serverRoot();
        c.change(answer);
        f.client.root = answer;
        const auto refusal = check(c.team, "prod", rootMaterial(c.signing).certificate);
        // Must be fatal, since the lines below dereference the optional and an accepted request
        // would leave it empty.
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->message, c.message);
        EXPECT_EQ(refusal->reason, c.reason);
        EXPECT_NE(refusal->next.find("keldrow ca root list"), std::string::npos);
    }
    // With no Root at all the service gives the same message as for a missing scope or ID.
    f.client.root.reset();
    EXPECT_EQ(check()->message,
              "The server did not return a complete current Root identity; no Intermediate was created.");
}

TEST_F(ApplicationRootAuthorityServiceTest, AnIncompleteRequestIsRefusedBeforeTheServerIsAsked) {
    // The server holds a good Root, so none of the refusals below can be blamed on its answer.
    f.client.root = serverRoot();
    // A blank team counts as missing, just like the absent environment in the next check.
    EXPECT_EQ(check(" ", "prod"),
              (Refusal{"The Intermediate scope is incomplete, so the server Root cannot be selected safely.",
                       failure::CliFailureReason::CONFIGURATION,
                       "Specify the team and environment from the original server request, then retry."}));
    EXPECT_EQ(check("blue", std::nullopt)->reason, failure::CliFailureReason::CONFIGURATION);
    // A default-constructed certificate is present as an object but holds nothing, and is refused
    // as if none had been given.
    EXPECT_EQ(check("blue", "prod", cert::x509::Certificate())->message,
              "No signing Root certificate was supplied; no Intermediate was created.");
    const auto chain = [&](std::string_view pem) {
        return refusalOf([&] { service.requireCurrentRootFromChain(base, "blue", "prod", pem); });
    };
    EXPECT_EQ(chain(" \n")->message,
              "The issuer chain is empty, so the Intermediate cannot be linked to the current server Root.");
    EXPECT_EQ(
        chain("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n")->message,
        "The issuer chain is not a readable public X.509 certificate, so no Intermediate was activated.");
    // Checked once at the end, this covers all five calls above: not one of them reached the
    // client.
    EXPECT_TRUE(f.client.journal.empty());
}

TEST_F(ApplicationRootAuthorityServiceTest, AChainIsCheckedByItsFirstCertificateAndServerFailuresPass) {
    f.client.root = serverRoot();
    // The order matters: the current Root comes first and the older one second. If the service
    // judged by the last certificate, or required all to match, this chain would be refused as out
    // of date.
    const std::string chain =
        PemCodec::toPem(rootMaterial(0).certificate) + PemCodec::toPem(rootMaterial(1).certificate);
    EXPECT_EQ(service.requireCurrentRootFromChain(base, "blue", "prod", chain), serverRoot());
    // Set up just before the call it should hit. The 503 has to arrive as the client's own
    // exception, not reworded as a user message about the Root.
    f.client.failNext("root", std::make_exception_ptr(httpRefusal(503)));
    EXPECT_THROW(service.requireCurrentRootFromChain(base, "blue", "prod", chain),
                 client::KeldrowHttpException);
}

}  // namespace
}  // namespace keldrow::cli::service::ca
