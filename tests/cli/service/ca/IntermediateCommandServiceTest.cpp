/*
 * Checks which calls the Intermediate commands make to the server, in what order and with which
 * versions. The client in the fixture writes each call into a journal, so a comparison with the
 * whole journal also proves that nothing else was sent. Commands that change something first read
 * the current state, and some of them the history or the pending requests, then send the versions
 * read for the server to compare. Refusals must leave the journal without the changing call.
 */
#include "cli/service/ca/IntermediateCommandService.h"

#include <gtest/gtest.h>

#include "cli/failure/CliUserMessageException.h"
#include "cli/service/ca/ServerCaTestSupport.h"
#include "support/FailureMessage.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {
namespace {

using namespace testing;
using Current = contract::intermediate::IntermediateCurrentResponse;
using HistoryItem = contract::intermediate::IntermediateHistoryItem;
using Summary = contract::intermediate::IntermediatePendingRequestSummary;
using Kind = IntermediateCommandService::PublicMaterialKind;

constexpr std::string_view base = "https://pki.example";
const std::string activeId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::string olderId = "0e7c1b7a-4b52-4d0f-9a3e-2f2d3c4b5a69";

// Describes an active Intermediate. Both versions are optional so that a test can leave one out
// and see how a command treats an incomplete answer.
Current active(std::optional<std::int64_t> version = 4, std::optional<std::int64_t> familyVersion = 7) {
    Current current;
    current.intermediateId = activeId;
    current.status = "ACTIVE";
    current.version = version;
    current.familyVersion = familyVersion;
    return current;
}

Summary request(std::string id, std::string name, std::int64_t version) {
    Summary summary;
    summary.requestId = std::move(id);
    summary.name = std::move(name);
    summary.version = version;
    return summary;
}

class IntermediateCommandServiceTest : public ::testing::Test {
  protected:
    ServerCaFixture f;
    IntermediateCommandService service{f.sessions, f.client};
};

TEST_F(IntermediateCommandServiceTest, ServerCallsCarryTheScopeAsGivenWhileTheSessionUsesTheNormalisedOne) {
    f.client.current = active();
    service.current(base, " Blue ", "PROD");
    EXPECT_EQ(f.sessions.scopes, (std::vector<std::string>{"blue/prod"}));
    // The two blanks after the token are the journal's separator and the leading blank of " Blue
    // ": the client gets the team as typed, while the session was opened for "blue/prod".
    EXPECT_EQ(f.client.journal, (std::vector<std::string>{"current token-1  Blue /PROD"}));
}

TEST_F(IntermediateCommandServiceTest, AnInvalidScopeFailsBeforeAnyServerCall) {
    // The scope is checked before the server is asked anything, so the journal stays empty.
    EXPECT_THROW(service.current(base, "no spaces allowed!", "prod"), util::ArgumentError);
    EXPECT_TRUE(f.client.journal.empty());
}

TEST_F(IntermediateCommandServiceTest, PendingNeverSendsANameFilter) {
    service.pending(base, "blue", "prod", "wanted");
    // The journal entry would end in "name=wanted" if the filter were passed on, as the entry of
    // an import by name does further down.
    EXPECT_EQ(f.client.journal, (std::vector<std::string>{"pending token-1 blue/prod"}));
}

TEST_F(IntermediateCommandServiceTest,
       RetiringTheCurrentIntermediateSendsItsVersionsWithoutReadingTheHistory) {
    // Zero is a valid version. A check that took zero for "missing" would refuse here instead of
    // sending v=0 and fv=0.
    f.client.current = active(0, 0);
    const auto result = service.retire(base, "blue", "prod", util::Uuid::parse(activeId), "rotation");
    EXPECT_EQ(f.client.journal,
              (std::vector<std::string>{"current token-1 blue/prod",
                                        "retire token-1 blue/prod " + activeId + " v=0 fv=0"}));
    EXPECT_EQ(result.expectedVersion, 0);
    EXPECT_EQ(result.expectedFamilyVersion, 0);
    // The server's answer is handed back beside the expected versions, not in place of them.
    EXPECT_EQ(result.response.version, 9);
}

TEST_F(IntermediateCommandServiceTest,
       RevokingAnOlderIntermediateTakesItsHistoryVersionAndTheCurrentFamilyVersion) {
    f.client.current = active(4, 7);
    // The id is not the current one, so its version has to come from the history. The same id is
    // listed twice, with versions 2 and 5, and the first entry counts. The family version 7 still
    // comes from the current record, since it belongs to the family and not to one certificate.
    HistoryItem older;
    older.intermediateId = olderId;
    older.version = 2;
    HistoryItem duplicate = older;
    duplicate.version = 5;
    f.client.history = contract::intermediate::IntermediateHistoryResponse{{}, {}, {older, duplicate}};
    // The id given in upper case still names the lower-case text of the server.
    const auto result = service.revoke(
        base, "blue", "prod", util::Uuid::parse("0E7C1B7A-4B52-4D0F-9A3E-2F2D3C4B5A69"), std::nullopt);
    EXPECT_EQ(f.client.journal.back(), "revoke token-1 blue/prod " + olderId + " v=2 fv=7");
    EXPECT_EQ(result.expectedVersion, 2);
    EXPECT_EQ(result.expectedFamilyVersion, 7);
}

TEST_F(IntermediateCommandServiceTest, AnIdOutsideTheScopeOrUnusableVersionsSendNoChange) {
    f.client.current = active();
    // The history is empty and the current record has another id, so the wanted id is found in
    // neither place.
    f.client.history = contract::intermediate::IntermediateHistoryResponse{};
    EXPECT_EQ(keldrow::testing::messageOf(
                  [&] { service.retire(base, "blue", "prod", util::Uuid::parse(olderId), std::nullopt); }),
              "intermediate certificate was not found in the requested scope: " + olderId);

    // Each version is tried once as missing and once as negative, with the other one valid, so
    // neither check can hide behind the other.
    for (const auto& current :
         {active(std::nullopt, 7), active(4, std::nullopt), active(-1, 7), active(4, -1)}) {
        f.client.current = current;
        f.client.journal.clear();
        try {
            service.revoke(base, "blue", "prod", util::Uuid::parse(activeId), std::nullopt);
            ADD_FAILURE() << "unusable versions were sent";
        } catch (const util::StateError& e) {
            EXPECT_STREQ(e.what(),
                         "server Intermediate responses did not include valid optimistic-lock versions");
        }
        // Only the read is recorded: the versions are checked before the revocation is sent.
        EXPECT_EQ(f.client.journal, (std::vector<std::string>{"current token-1 blue/prod"}));
    }
}

TEST_F(IntermediateCommandServiceTest, ARetryAfter401RepeatsTheReadsAndSendsTheVersionsReadOnTheRetry) {
    // The server moved on between the two attempts.
    f.client.currents = {active(4, 7), active(5, 8)};
    f.client.failNext("retire", std::make_exception_ptr(httpRefusal(401)));
    const auto result = service.retire(base, "blue", "prod", util::Uuid::parse(activeId), std::nullopt);
    // The new token shows up from the second read onwards, so the whole sequence is repeated and
    // not just the refused call. The result must report the versions of the attempt that
    // succeeded.
    EXPECT_EQ(f.client.journal, (std::vector<std::string>{
                                    "current token-1 blue/prod",
                                    "retire token-1 blue/prod " + activeId + " v=4 fv=7",
                                    "current token-2 blue/prod",
                                    "retire token-2 blue/prod " + activeId + " v=5 fv=8",
                                }));
    EXPECT_EQ(result.expectedVersion, 5);
    EXPECT_EQ(result.expectedFamilyVersion, 8);
}

TEST_F(IntermediateCommandServiceTest, DownloadNamesTheFileAfterTheActiveIdAndRefusesWithoutOne) {
    f.client.current = active();
    EXPECT_EQ(service.download(base, "blue", "prod", Kind::CERTIFICATE),
              (IntermediateCommandService::PublicMaterialDownload{"CERT",
                                                                  "intermediate-" + activeId + ".crt.pem"}));
    EXPECT_EQ(service.download(base, "blue", "prod", Kind::CHAIN),
              (IntermediateCommandService::PublicMaterialDownload{
                  "CHAIN", "intermediate-" + activeId + ".chain.pem"}));

    // An id made of blanks counts as no id. Otherwise the download would go ahead with a file name
    // containing only blanks where the id belongs.
    for (const std::optional<std::string>& id :
         {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        f.client.current->intermediateId = id;
        f.client.journal.clear();
        EXPECT_EQ(keldrow::testing::messageOf([&] { service.download(base, "blue", "prod", Kind::CHAIN); }),
                  "No active intermediate certificate is configured");
        // The refusal follows directly on the read; no material is requested.
        EXPECT_EQ(f.client.journal, (std::vector<std::string>{"current token-1 blue/prod"}));
    }
}

TEST_F(IntermediateCommandServiceTest,
       TheReplacementGuardRefusesNewAndImportedIntermediatesWhileOneIsActive) {
    f.client.current = active();
    f.client.pending =
        contract::intermediate::IntermediatePendingRequestsResponse{{request("r-1", "next", 3)}};
    // All three operations must be stopped by the same guard. The pending list above holds a
    // matching request, so an import cannot fail for want of one and be mistaken for a working
    // guard.
    const std::vector<std::function<void()>> operations{
        [&] { service.provision(base, "blue", "prod", "next", "ecdsa-p256", "CN=Next", false); },
        [&] { service.sendSigned(base, "blue", "prod", "next", "C", "K", false); },
        [&] { service.sendSignedByRequestId(base, "blue", "r-1", "prod", "C", "K", false); },
    };
    for (const auto& operation : operations) {
        f.client.journal.clear();
        try {
            operation();
            ADD_FAILURE() << "an active Intermediate was replaced without --replace-active";
        } catch (const failure::CliUserMessageException& e) {
            EXPECT_EQ(e.reason(), failure::CliFailureReason::CONFLICT);
            EXPECT_EQ(e.userMessage(),
                      "An active Intermediate already exists; no new Intermediate was created or activated.");
            EXPECT_TRUE(e.expected());
        }
        // Only the current state was read. The guard therefore acts before the pending requests
        // are fetched and before anything is created.
        EXPECT_EQ(f.client.journal, (std::vector<std::string>{"current token-1 blue/prod"}));
    }
    service.provision(base, "blue", "prod", "next", "ecdsa-p256", "CN=Next", true);
    EXPECT_EQ(f.client.journal.back(), "create token-1 blue/prod next");

    // A blank id means that nothing is active, so the same call passes without the replace flag.
    f.client.current->intermediateId = " ";
    f.client.journal.clear();
    service.provision(base, "blue", "prod", "next", "ecdsa-p256", "CN=Next", false);
    EXPECT_EQ(f.client.journal.back(), "create token-1 blue/prod next");
}

TEST_F(IntermediateCommandServiceTest, ImportsPickTheFirstExactMatchAndSendTheVersionsRead) {
    // The active Intermediate comes without a version. With replacement allowed this is no error,
    // and the import simply carries no active version.
    f.client.current = active(std::nullopt, 7);
    // The first entry differs from the wanted one only in case, with version 1. A comparison that
    // ignored case would send 1, and one that took the last match would send 5; the first exact
    // match gives 3.
    f.client.pending = contract::intermediate::IntermediatePendingRequestsResponse{
        {request("R-1", "Next", 1), request("r-1", "next", 3), request("r-2", "next", 5)}};

    service.sendSigned(base, "blue", "prod", "next", "CERT", "CHAIN", true);
    // Unlike the plain listing, the import by name does pass the name to the server, yet the
    // entries returned are still compared exactly.
    EXPECT_EQ(f.client.journal[1], "pending token-1 blue/prod name=next");
    EXPECT_EQ(f.client.journal[2], "importByName token-1 blue/prod next");
    EXPECT_EQ(f.client.imports.back(),
              (contract::intermediate::IntermediateSignedImportRequest{"CERT", "CHAIN", 3, std::nullopt, 7}));

    service.sendSignedByRequestId(base, "blue", "r-2", "prod", "CERT", "CHAIN", true);
    EXPECT_EQ(f.client.imports.back().expectedRequestVersion, 5);

    EXPECT_EQ(keldrow::testing::messageOf(
                  [&] { service.sendSignedByRequestId(base, "blue", "r-3", "prod", "C", "K", true); }),
              "pending intermediate request was not found: r-3");
    // The server's list contains "Next" and "next" but not "NEXT", so the lookup finds nothing.
    EXPECT_EQ(keldrow::testing::messageOf(
                  [&] { service.sendSigned(base, "blue", "prod", "NEXT", "C", "K", true); }),
              "pending intermediate request was not found: NEXT");

    f.client.current->familyVersion.reset();
    f.client.journal.clear();
    EXPECT_EQ(keldrow::testing::messageOf(
                  [&] { service.sendSigned(base, "blue", "prod", "next", "C", "K", true); }),
              "current Intermediate response did not include a valid family version");
    // Two entries leave room for the two reads only, so no import was sent without a family
    // version.
    EXPECT_EQ(f.client.journal.size(), 2U);
}

TEST_F(IntermediateCommandServiceTest, TheImportWithGivenVersionsReadsNothingAndChecksReplacementFirst) {
    try {
        // The scope is invalid and an active version is given without leave to replace it. The
        // conflict must win: were the scope checked first, an ArgumentError would escape the catch
        // below and fail the test. The active version 0 also counts as "something is active".
        service.sendSignedByRequestId(base, "not a team!", "r-1", "prod", "C", "K", false, 1, 0, 2);
        ADD_FAILURE() << "the replacement check came too late";
    } catch (const failure::CliUserMessageException& e) {
        EXPECT_EQ(e.reason(), failure::CliFailureReason::CONFLICT);
    }
    EXPECT_TRUE(f.client.journal.empty());

    // With all versions supplied by the caller there is nothing to look up, so the import is the
    // only call. Leaving out the active version means that nothing is being replaced, and the
    // guard lets it pass.
    service.sendSignedByRequestId(base, "blue", "r-1", "prod", "C", "K", false, 1, std::nullopt, 2);
    EXPECT_EQ(f.client.journal, (std::vector<std::string>{"import token-1 / r-1"}));
    EXPECT_EQ(f.client.imports.back(),
              (contract::intermediate::IntermediateSignedImportRequest{"C", "K", 1, std::nullopt, 2}));
}

}  // namespace
}  // namespace keldrow::cli::service::ca
