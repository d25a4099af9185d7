/*
 * Checks that retiring or revoking a Root first reads it from the server, confirms its ID and then
 * sends the versions just read, so that a change made in between can be detected. The fake
 * client's journal records the calls in order with token, scope and versions, and most assertions
 * compare it whole. Tests set the Root answer, and any failure to inject, before calling the
 * service.
 */
#include "cli/service/ca/ApplicationRootCommandService.h"

#include <gtest/gtest.h>

#include "cli/service/ca/ApplicationCaCommandService.h"
#include "cli/service/ca/ServerCaTestSupport.h"
#include "support/FailureMessage.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {
namespace {

using namespace testing;

constexpr std::string_view base = "https://pki.example";
const util::Uuid rootId = util::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");

// Only the ID and the two versions are filled in. Scope, status and certificate stay unset, so
// retire and revoke are shown to work without them.
contract::root::RootCertificateResponse root(std::optional<util::Uuid> id, std::int64_t version,
                                             std::int64_t familyVersion) {
    contract::root::RootCertificateResponse response;
    response.rootId = id;
    response.version = version;
    response.familyVersion = familyVersion;
    return response;
}

class ApplicationRootCommandServiceTest : public ::testing::Test {
  protected:
    ServerCaFixture f;
    ApplicationRootCommandService service{f.sessions, f.client};
};

TEST_F(ApplicationRootCommandServiceTest, RetireAndRevokeSendTheVersionsOfTheRootReadInTheSameCall) {
    // Version 0 is deliberate: zero is a valid version and must be sent, and only negative numbers
    // are refused.
    f.client.root = root(rootId, 0, 3);
    const auto retired = service.retire(base, rootId, "Blue", "prod", "planned");
    EXPECT_EQ(f.client.journal,
              (std::vector<std::string>{"root token-1 Blue/prod", "retireRoot token-1 Blue/prod v=0 fv=3"}));
    EXPECT_EQ(retired.expectedVersion, 0);
    EXPECT_EQ(retired.expectedFamilyVersion, 3);
    // The session is looked up under the lower-case scope, while the requests above carry the team
    // as it was typed, "Blue".
    EXPECT_EQ(f.sessions.scopes, (std::vector<std::string>{"blue/prod"}));

    f.client.journal.clear();
    // The reason may be absent for a revocation; the versions still come from a new read, as the
    // journal was cleared but the Root kept.
    const auto revoked = service.revoke(base, rootId, "Blue", "prod", std::nullopt);
    EXPECT_EQ(f.client.journal.back(), "revokeRoot token-1 Blue/prod v=0 fv=3");
    EXPECT_EQ(revoked.expectedFamilyVersion, 3);
}

TEST_F(ApplicationRootCommandServiceTest, ARootOtherThanTheNamedOneOrWithNegativeVersionsGetsNoChange) {
    struct Case {
        std::optional<contract::root::RootCertificateResponse> answer;
        std::string message;
    };
    // A different ID, an answer without an ID and no answer at all share one message, so a missing
    // ID never counts as a match. The last two rows make each version negative in turn, which
    // proves both are checked.
    const std::vector<Case> cases{
        {root(util::Uuid::parse("0e7c1b7a-4b52-4d0f-9a3e-2f2d3c4b5a69"), 1, 1),
         "server Root ID does not match --root-id"},
        {root(std::nullopt, 1, 1), "server Root ID does not match --root-id"},
        {std::nullopt, "server Root ID does not match --root-id"},
        {root(rootId, -1, 1), "server Root response did not include valid optimistic-lock versions"},
        {root(rootId, 1, -1), "server Root response did not include valid optimistic-lock versions"},
    };
    for (const auto& c : cases) {
        f.client.root = c.answer;
        f.client.journal.clear();
        EXPECT_EQ(keldrow::testing::messageOf([&] { service.retire(base, rootId, "blue", "prod", "x"); }),
                  c.message);
        EXPECT_EQ(keldrow::testing::messageOf([&] { service.revoke(base, rootId, "blue", "prod", "x"); }),
                  c.message);
        // The two entries are one read by retire and one by revoke. A change request sent before
        // the checks would show up between them.
        EXPECT_EQ(f.client.journal,
                  (std::vector<std::string>{"root token-1 blue/prod", "root token-1 blue/prod"}));
    }
}

// The retry repeats the whole sequence and not just the refused request. The first pass reads v=2
// fv=5 with token-1 and gets 401 on revoke; the second reads again with token-2 and sends the
// versions from that read.
TEST_F(ApplicationRootCommandServiceTest, ARetryAfter401ReadsTheRootAgain) {
    f.client.root = root(rootId, 2, 5);
    f.client.failNext("revokeRoot", std::make_exception_ptr(httpRefusal(401)));
    service.revoke(base, rootId, "blue", "prod", "x");
    EXPECT_EQ(f.client.journal,
              (std::vector<std::string>{"root token-1 blue/prod", "revokeRoot token-1 blue/prod v=2 fv=5",
                                        "root token-2 blue/prod", "revokeRoot token-2 blue/prod v=2 fv=5"}));
}

TEST_F(ApplicationRootCommandServiceTest, OtherRefusalsPassUnchangedAndAreNotRetried) {
    f.client.root = root(rootId, 2, 5);
    f.client.failNext("retireRoot", std::make_exception_ptr(httpRefusal(409)));
    try {
        service.retire(base, rootId, "blue", "prod", "x");
        // Without this line a call that returned normally would skip the catch block and the test
        // would check no status.
        ADD_FAILURE() << "the conflict was swallowed";
    } catch (const client::KeldrowHttpException& e) {
        EXPECT_EQ(e.statusCode(), 409);
    }
    // One read and one refused retire. A retry like the one after 401 would make it four.
    EXPECT_EQ(f.client.journal.size(), 2U);
}

TEST_F(ApplicationRootCommandServiceTest, ShowDownloadAndStatusAreOneCallEach) {
    f.client.root = root(rootId, 1, 1);
    f.client.status = client::ApplicationCaStatusResponse{};
    f.client.status->familyStatus = "READY";
    EXPECT_EQ(service.show(base, "blue", "prod").rootId, rootId);
    EXPECT_EQ(service.downloadCertificate(base, "blue", "prod"), "ROOT");
    // Shares the sessions and the client with the Root service, so the single journal below covers
    // both.
    ApplicationCaCommandService applicationCa(f.sessions, f.client);
    // The scope is built with "Blue" but reaches the client as "blue", unlike the plain strings
    // given to retire, which are sent unchanged.
    EXPECT_EQ(applicationCa.status(base, cert::api::contract::scope::PkiScope("Blue", "prod")).familyStatus,
              "READY");
    EXPECT_EQ(f.client.journal,
              (std::vector<std::string>{"root token-1 blue/prod", "rootCertificate token-1 blue/prod",
                                        "status token-1 blue/prod"}));
}

}  // namespace
}  // namespace keldrow::cli::service::ca
