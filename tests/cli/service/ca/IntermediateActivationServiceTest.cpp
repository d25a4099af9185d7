#include "cli/service/ca/IntermediateActivationService.h"

#include <gtest/gtest.h>

#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cert/x509/CertificateCodec.h"
#include "cert/x509/PemCodec.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/ca/CaCertificateGenerator.h"
#include "cli/service/ca/CaTestSupport.h"
#include "cli/service/ca/ServerCaTestSupport.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::service::ca {
namespace {

using namespace testing;
using cert::api::contract::CertificateKeyAlgorithm;
using cert::x509::CertificateCodec;
using cert::x509::PemCodec;
using keldrow::testing::failureChain;

constexpr std::string_view base = "https://pki.example";
const std::string requestId = "0e7c1b7a-4b52-4d0f-9a3e-2f2d3c4b5a69";

class IntermediateActivationServiceTest : public ::testing::Test {
  protected:
    // Builds the state that every test starts from. Tests that need a refusal break one part of
    // it, so a change here can alter which check they reach.
    IntermediateActivationServiceTest() {
        const auto validity = CaCertificateGenerator::rootValidity(util::Instant::now());
        root = generator
                   .generateRoot("app-root", CertificateKeyAlgorithm::ECDSA_P256, validity.notBefore,
                                 validity.notAfter)
                   .certificate;
        // The certificate and the fingerprint must describe the same Root. The "other root" case
        // below changes only the fingerprint and expects a refusal for inconsistent metadata.
        contract::root::RootCertificateResponse record;
        record.scope = contract::scope::PkiScope("blue", "prod");
        record.rootId = util::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
        record.familyStatus = cert::api::contract::family::PkiFamilyStatus::READY;
        record.certificatePem = PemCodec::toPem(root);
        record.fingerprintSha256 = CertificateCodec::fingerprintSha256(root);
        f.client.root = record;
        // The text is no PEM at all, and the upload test expects it to arrive unchanged, so it
        // shows that the file's content is passed on as it was read.
        keldrow::testing::writeFile(dir / "int.crt.pem", "CERTIFICATE TEXT");
        keldrow::testing::writeFile(dir / "int.chain.pem", PemCodec::toPem(root));
        // Two entries share one id but differ in status and version. Taking the second would send
        // version 9 or fail as not pending; the first gives version 4.
        f.client.pending = contract::intermediate::IntermediatePendingRequestsResponse{
            {summary(requestId, "prod", "PENDING", 4), summary(requestId, "prod", "COMPLETED", 9)}};
        // With no intermediateId set, the family counts as having nothing active, so activation
        // needs no replace flag. The family version is still required and is sent along.
        contract::intermediate::IntermediateCurrentResponse none;
        none.familyVersion = 7;
        f.client.current = none;
    }

    static contract::intermediate::IntermediatePendingRequestSummary summary(std::string id,
                                                                             std::string environment,
                                                                             std::string status,
                                                                             std::int64_t version) {
        contract::intermediate::IntermediatePendingRequestSummary item;
        item.requestId = std::move(id);
        item.environment = std::move(environment);
        item.status = std::move(status);
        item.version = version;
        return item;
    }

    IntermediateSigningService::SignedIntermediate signedIntermediate(std::string id = requestId) {
        return {std::move(id), std::string(64, 'a'), util::Instant::now(), dir / "int.crt.pem",
                dir / "int.chain.pem"};
    }

    // Entry 0 of the result is the kind of the outermost failure, so its message is at(1). An
    // activation that succeeds gives an empty vector, and at(1) then throws and fails the test.
    std::vector<std::string> activateFailure(bool replace = false) {
        return failureChain([&] { service.activate(base, scope, signedIntermediate(), replace); });
    }

    // Members are initialised in the order they are declared: the fixture's sessions and client
    // must come before the two services built from them, and those before the activation service.
    ServerCaFixture f;
    const CaCertificateGenerator generator{cert::api::identity::KeldrowCertificateIdentity::productUuidText};
    cert::x509::Certificate root;
    keldrow::testing::TempDirectory dir;
    const contract::scope::PkiScope scope{"blue", "prod"};
    IntermediateCommandService intermediates{f.sessions, f.client};
    ApplicationRootAuthorityService authority{f.sessions, f.client};
    IntermediateActivationService service{intermediates, authority, util::FileOperations::posix()};
};

TEST_F(IntermediateActivationServiceTest, UploadsWithTheVersionsJustRead) {
    service.activate(base, scope, signedIntermediate(), false);
    ASSERT_EQ(f.client.imports.size(), 1u);
    const auto& sent = f.client.imports[0];
    EXPECT_EQ(sent.intermediateCertPem, "CERTIFICATE TEXT");
    EXPECT_EQ(sent.chainPem, PemCodec::toPem(root));
    EXPECT_EQ(sent.expectedRequestVersion, 4);  // the first item of the id wins
    // No active Intermediate was read, so the import carries no active version at all, not a zero.
    EXPECT_EQ(sent.expectedActiveVersion, std::nullopt);
    EXPECT_EQ(sent.expectedFamilyVersion, 7);
    EXPECT_EQ(f.client.journal.back(), "import token-1 / " + requestId);

    // An active Intermediate is replaced only when asked, and then its version goes along.
    auto active = *f.client.current;
    // Giving the current record an id is what makes an Intermediate count as active; version 3 is
    // the one that a replacement must then send.
    active.intermediateId = "47c34bd7-c34a-40e8-8355-bbb87653de30";
    active.version = 3;
    f.client.current = active;
    const auto refused = activateFailure();
    EXPECT_EQ(refused.at(1), "An active Intermediate already exists; no signed certificate was activated.");
    // Still the single import from the first activation, so the refusal came before any upload.
    EXPECT_EQ(f.client.imports.size(), 1u);
    service.activate(base, scope, signedIntermediate(), true);
    EXPECT_EQ(f.client.imports.back().expectedActiveVersion, 3);
}

TEST_F(IntermediateActivationServiceTest, ARequestThatIsNoLongerLiveOrAChainOfAnotherRootSendsNothing) {
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string message;
    };
    // Each case breaks one thing in an otherwise valid state. The lambdas change the fixture
    // through references, so they act only when the loop calls them. In the "negative version"
    // case the status is in lower case, yet the expected message is about versions, so that
    // spelling is not reported as "not pending".
    const std::vector<Case> cases{
        {"gone", [&] { f.client.pending->items.clear(); },
         "Pending Intermediate request is no longer available: " + requestId},
        {"other environment", [&] { f.client.pending->items = {summary(requestId, "dev", "PENDING", 1)}; },
         "Signed Intermediate request is not pending in the requested scope: " + requestId},
        {"completed", [&] { f.client.pending->items = {summary(requestId, "prod", "COMPLETED", 1)}; },
         "Signed Intermediate request is not pending in the requested scope: " + requestId},
        {"negative version", [&] { f.client.pending->items = {summary(requestId, "prod", "pending", -1)}; },
         "server Intermediate responses did not include valid optimistic-lock versions"},
        {"no family version", [&] { f.client.current->familyVersion.reset(); },
         "server Intermediate responses did not include valid optimistic-lock versions"},
        {"other root", [&] { f.client.root->fingerprintSha256 = std::string(64, 'b'); },
         "The server returned inconsistent Root metadata; no Intermediate was created."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies taken before the change are put back after the checks; without them a later case
        // would meet the damage of an earlier one and could fail with the wrong message.
        const auto pending = f.client.pending;
        const auto current = f.client.current;
        const auto rootRecord = f.client.root;
        c.change();
        EXPECT_EQ(activateFailure().at(1), c.message);
        // No case may upload, so the list is never cleared between rounds: one stray import would
        // also fail the rounds after it.
        EXPECT_TRUE(f.client.imports.empty());
        f.client.pending = pending;
        f.client.current = current;
        f.client.root = rootRecord;
    }
}

// `ca intermediate activate` from files, by name or by request id: a chain
// whose Root is not the server's current one is refused with both fingerprints
// named, and nothing is uploaded; the chain of the current Root goes up.
TEST_F(IntermediateActivationServiceTest, FromFilesAChainOfAnotherRootIsRefusedBeforeAnyUpload) {
    const auto validity = CaCertificateGenerator::rootValidity(util::Instant::now());
    const auto other = generator
                           .generateRoot("old-root", CertificateKeyAlgorithm::ECDSA_P256, validity.notBefore,
                                         validity.notAfter)
                           .certificate;
    keldrow::testing::writeFile(dir / "other.chain.pem", PemCodec::toPem(other));
    // The lookup by name needs an entry called "blue-int"; the fixture leaves the names unset.
    // Only the first entry gets it, the pending one with version 4.
    f.client.pending->items[0].name = "blue-int";
    const std::string outOfDate =
        "The selected signing Root is out of date. Its public fingerprint is " +
        CertificateCodec::fingerprintSha256(other) + ", while the current server Root is " +
        CertificateCodec::fingerprintSha256(root) + ". No Intermediate was created.";
    // The first round passes no id and so goes by name. The second surrounds the id with blanks,
    // which must not stop it from matching the pending request.
    for (const std::optional<std::string>& id :
         {std::optional<std::string>(), std::optional<std::string>(" " + requestId + " ")}) {
        SCOPED_TRACE(id.value_or("by name"));
        const auto activate = [&](const std::string& chain) {
            return service.activateFromFiles(base, "blue", "prod", "blue-int", id, dir / "int.crt.pem",
                                             dir / chain, false);
        };
        // The exception is caught by its type here, because its reason is checked too and
        // failureChain() keeps only messages.
        try {
            activate("other.chain.pem");
            ADD_FAILURE() << "activated with the chain of another Root";
        } catch (const failure::CliUserMessageException& refused) {
            EXPECT_EQ(std::string(refused.what()), outOfDate);
            EXPECT_EQ(refused.reason(), failure::CliFailureReason::CONFLICT);
        }
        EXPECT_TRUE(f.client.imports.empty());

        activate("int.chain.pem");
        ASSERT_EQ(f.client.imports.size(), 1u);
        EXPECT_EQ(f.client.imports[0].chainPem, PemCodec::toPem(root));
        // Emptied so that the next round's check for "no import after the refusal" starts from
        // nothing.
        f.client.imports.clear();
    }
}

}  // namespace
}  // namespace keldrow::cli::service::ca
