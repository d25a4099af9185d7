/*
 * Runs the leaf and audit command services against scripted server answers, so that requests,
 * tokens and scopes can be compared exactly. A test queues its answers in the order the requests
 * will go out, calls the service, then reads what the transport sent and which scopes the session
 * replacement recorded. Both services work through the same session object and client, so their
 * requests and scopes land in the same two lists. The position of a request in the sent list is
 * therefore part of what a test asserts.
 */
#include "cli/service/leaf/LeafCommandService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/failure/CliUserMessageException.h"
#include "cli/service/leaf/CertificateAuditCommandService.h"
#include "cli/session/CommandSessionService.h"
#include "cli/session/JwtAccessTokenValidator.h"
#include "client/KeldrowHttpException.h"
#include "support/FakeClock.h"
#include "support/ScriptedTransport.h"
#include "util/Errors.h"

namespace keldrow::cli::service::leaf {
namespace {

using keldrow::cert::api::contract::scope::PkiScope;
using keldrow::testing::answer;
using keldrow::testing::ScriptedTransport;

const std::string baseUrl = "https://pki.example";
const util::Uuid wanted = util::Uuid::parse("11111111-2222-4333-8444-555555555555");

// The session service with the stored session replaced: it records the scope of
// each call and hands out "token-1", then "token-2" on the one retry after a 401.
class RecordingSessions : public session::CommandSessionService {
  public:
    // A base class is constructed before the members, whatever the initialiser list says. The base
    // therefore gets store_ and validator_ before their constructors have run, and may keep
    // references to them but not use them yet.
    RecordingSessions(const client::KeldrowClient& client, const util::Clock& clock)
        : session::CommandSessionService(store_, client, validator_, clock),
          store_("/nonexistent/session.json", clock),
          validator_("/nonexistent/keys", false, clock) {}

    // The retry runs the whole operation again, not just the request that was refused, so an
    // operation that lists and then revokes also repeats its listing.
    void runWithValidSession(const client::BaseUrl&, const std::optional<Scope>& scope,
                             const SessionOperation& operation) override {
        // Recorded once per call, ahead of the first attempt, so a retry adds no second entry. A
        // call without a scope is stored as the default scope, and the two cannot be told apart
        // afterwards.
        scopes.push_back(scope.value_or(PkiScope::defaults()));
        try {
            operation(session("token-1"));
        } catch (const client::KeldrowHttpException& refusal) {
            if (refusal.statusCode() != 401) {
                throw;
            }
            // An exception thrown here leaves the function, because a handler does not guard
            // itself: a second 401 reaches the caller.
            operation(session("token-2"));
        }
    }

    std::vector<PkiScope> scopes;

  private:
    static model::StoredTokenSession session(const std::string& token) {
        return model::StoredTokenSession(util::SecretString(token), util::SecretString("refresh"), "Bearer",
                                         900, 3600, false, 0);
    }
    // Needed for the base constructor's arguments; the override above reads neither of them.
    session::TokenSessionStore store_;
    session::JwtAccessTokenValidator validator_;
};

// Builds the body of a listing answer, keeping the order and any duplicates of the items. The
// scope in it is fixed to blue/prod, also for tests that ask for the default scope. An empty list
// gives "items":[].
std::string listing(const std::vector<std::pair<std::string, int>>& items) {
    std::string body = R"({"teamCode":"blue","environment":"prod","items":[)";
    for (std::size_t i = 0; i < items.size(); ++i) {
        body += (i ? "," : "") + std::string(R"({"issuanceId":")") + items[i].first + R"(","version":)" +
                std::to_string(items[i].second) + "}";
    }
    return body + "]}";
}

// Members are initialised in declaration order, and the later ones take the earlier ones: client
// needs transport, sessions needs client and clock, leaves needs sessions and client. GoogleTest
// builds a new fixture for each test, so script, sent requests and scopes do not carry over.
class LeafCommandServiceTest : public ::testing::Test {
  protected:
    testing::FakeClock clock;
    ScriptedTransport transport;
    client::KeldrowClient client{transport, std::chrono::seconds(10)};
    RecordingSessions sessions{client, clock};
    LeafCommandService leaves{sessions, client};

    // Cuts off as many characters as baseUrl has, without comparing them. An index with no request
    // makes at() throw, which fails the test.
    std::string path(std::size_t i) const {
        const std::string& url = transport.sent.at(i).uri();
        return url.substr(baseUrl.size());
    }
    // A request without the header yields an empty string, so it fails the comparison instead of
    // throwing.
    std::string authorization(std::size_t i) const {
        return transport.sent.at(i).header("Authorization").value_or("");
    }
};

// The wanted issuance is listed twice, with versions 7 and 3, behind a foreign one with version 1.
// The expected 7 shows that the id selects the entry and that the first match wins, not the lowest
// version or the last entry.
TEST_F(LeafCommandServiceTest, RevokeSendsTheFirstListedVersionWithTheListsToken) {
    transport.script.emplace_back(answer(200, listing({{"99999999-2222-4333-8444-555555555555", 1},
                                                       {wanted.toString(), 7},
                                                       {wanted.toString(), 3}})));
    transport.script.emplace_back(
        answer(200, R"({"issuanceId":")" + wanted.toString() +
                        R"(","status":"REVOKED","revokedAt":"2026-01-01T00:00:00Z","version":8})"));
    const auto result = leaves.revoke(baseUrl, " Blue ", "PROD", wanted, "");
    EXPECT_EQ(result.expectedVersion, 7);
    EXPECT_EQ(result.response.version, 8);
    ASSERT_EQ(transport.sent.size(), 2U);
    EXPECT_EQ(path(0), "/api/v1/cert/leaves?teamCode=+Blue+&environment=PROD");  // sent as given
    EXPECT_EQ(path(1), "/api/v1/cert/leaves/" + wanted.toString() + "/revoke");
    EXPECT_EQ(transport.sent[1].body, std::optional<std::string>(R"({"expectedVersion":7,"reason":""})"));
    EXPECT_EQ(authorization(0), "Bearer token-1");
    EXPECT_EQ(authorization(1), "Bearer token-1");
    // The session is asked for the normalised scope although the query carried " Blue " and PROD.
    // One entry for two requests means that listing and revocation share one session call.
    EXPECT_EQ(sessions.scopes, std::vector<PkiScope>{PkiScope("blue", "prod")});
}

// The first attempt uses up two answers, the listing with version 1 and the 401; the retry uses
// the other two. Sending version 1 again would mean that state from the failed attempt had
// survived.
TEST_F(LeafCommandServiceTest, ARetryAfter401ListsAgainAndSendsTheVersionReadAnew) {
    transport.script.emplace_back(answer(200, listing({{wanted.toString(), 1}})));
    transport.script.emplace_back(answer(401, R"({"code":"EXPIRED"})"));
    transport.script.emplace_back(answer(200, listing({{wanted.toString(), 2}})));
    transport.script.emplace_back(answer(200, R"({"version":3})"));
    EXPECT_EQ(leaves.revoke(baseUrl, "default", "default", wanted, "r").expectedVersion, 2);
    ASSERT_EQ(transport.sent.size(), 4U);
    EXPECT_EQ(transport.sent[3].body, std::optional<std::string>(R"({"expectedVersion":2,"reason":"r"})"));
    EXPECT_EQ(authorization(2), "Bearer token-2");
}

TEST_F(LeafCommandServiceTest, AnUnlistedIssuanceIsNeverRevokedNorFound) {
    transport.script.emplace_back(answer(200, listing({})));
    try {
        leaves.revoke(baseUrl, "default", "default", wanted, "r");
        // Handlers are tried in order, so a user-facing exception is reported here as the wrong
        // kind for revoke; find, below, is expected to throw exactly that kind.
        ADD_FAILURE() << "revoked";
    } catch (const failure::CliUserMessageException&) {
        ADD_FAILURE() << "a user-facing failure";
    } catch (const util::ArgumentError& failure) {
        EXPECT_EQ(failure.what(), "active leaf issuance was not found: " + wanted.toString());
    }
    // The listing is the one request sent: without a version from it there is nothing to revoke
    // with.
    EXPECT_EQ(transport.sent.size(), 1U);

    // A null item list has to end in the same "not found" as an empty one, not in a parsing error.
    transport.script.emplace_back(answer(200, R"({"items":null})"));
    try {
        leaves.find(baseUrl, "default", "default", wanted);
        ADD_FAILURE() << "found";
    } catch (const failure::CliUserMessageException& failure) {
        EXPECT_EQ(failure.userMessage(),
                  "Leaf issuance " + wanted.toString() + " was not found in the selected scope.");
        EXPECT_EQ(failure.reason(), failure::CliFailureReason::CERTIFICATE_MATERIAL);
        EXPECT_EQ(failure.nextAction(),
                  "Run `keldrow cert list` to inspect certificates in the selected scope.");
        EXPECT_TRUE(failure.expected());
    }
}

TEST_F(LeafCommandServiceTest, IssuanceAndDownloadsUseTheDefaultScopeListingsTheirOwn) {
    // The body holds no id, so the issuance id checked below can come only from this header.
    transport.script.emplace_back(answer(200, "PK-archive", {{"X-Keldrow-Issuance-Id", wanted.toString()}}));
    transport.script.emplace_back(answer(200, "archive"));
    transport.script.emplace_back(answer(200, "certificate"));
    transport.script.emplace_back(answer(200, "chain"));
    transport.script.emplace_back(answer(200, listing({})));
    transport.script.emplace_back(answer(200, "[]"));
    keldrow::cert::api::contract::leaf::LeafGenerateRequest request;
    // A team in the request must not influence the session's scope: the first scope recorded below
    // is still the default.
    request.teamCode = "blue";
    EXPECT_EQ(leaves.generate(baseUrl, request).issuanceId(), wanted);
    EXPECT_EQ(leaves.downloadArtifact(baseUrl, wanted, "PEM_ONLY", std::nullopt), "archive");
    EXPECT_EQ(leaves.downloadCertificate(baseUrl, wanted), "certificate");
    EXPECT_EQ(leaves.downloadChain(baseUrl, wanted), "chain");
    leaves.list(baseUrl, "blue", "prod");
    CertificateAuditCommandService audit(sessions, client);
    EXPECT_TRUE(audit.listRevocations(baseUrl, "blue", "prod", 100).empty());
    EXPECT_EQ(path(5), "/api/v1/cert/audit/revocations?teamCode=blue&environment=prod&limit=100");
    const PkiScope defaults = PkiScope::defaults();
    const PkiScope blue("blue", "prod");
    EXPECT_EQ(sessions.scopes, (std::vector<PkiScope>{defaults, defaults, defaults, defaults, blue, blue}));

    // A scope the data model refuses fails before any session or server contact.
    EXPECT_THROW(leaves.list(baseUrl, "not a team!", "prod"), util::ArgumentError);
    EXPECT_THROW(audit.listRevocations(baseUrl, "blue", "bad env!", 5), util::ArgumentError);
    // Still the six requests from above, so neither refused scope reached the transport.
    EXPECT_EQ(transport.sent.size(), 6U);
}

}  // namespace
}  // namespace keldrow::cli::service::leaf
