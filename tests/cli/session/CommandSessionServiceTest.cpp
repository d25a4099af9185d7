/*
 * Exercises the service that runs a command's operation with a valid access token and renews the
 * stored session when needed. Session store, token validator and verifier-key files are real and
 * live in a temporary directory; the server is replaced by a client that answers refreshes from a
 * queue. A run loads the session, checks its expiry and verifies the token locally, renews and
 * stores it if either check fails, then runs the operation, with one renewal and retry after a
 * 401. Store, validator, service and minted tokens share one clock, so advancing it ages them
 * together. Refresh answers must be queued before the call, since an unexpected refresh fails the
 * test.
 */
#include "cli/session/CommandSessionService.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <thread>
#include <variant>

#include "cli/session/CliJwtVerifierPublicKeyStore.h"
#include "cli/session/JwtAccessTokenValidator.h"
#include "cli/session/SessionRecoveryRequiredException.h"
#include "client/KeldrowHttpException.h"
#include "client/KeldrowUnavailableException.h"
#include "cli/failure/CliUserMessageException.h"
#include "support/FakeClock.h"
#include "support/FaultyFileOperations.h"
#include "support/LogCapture.h"
#include "support/ScriptedTransport.h"
#include "support/TempDirectory.h"
#include "support/TestTokens.h"

namespace keldrow::cli::session {
namespace {

using cert::api::contract::scope::PkiScope;
using client::AuthTokenResponse;
using client::KeldrowHttpException;
using client::tls::origin::TlsOrigin;
using keldrow::testing::FakeClock;
using keldrow::testing::LogCapture;
using keldrow::testing::TempDirectory;
using keldrow::testing::TokenSigner;
using util::Json;

const std::string category = "keldrow.cli.session.CommandSessionService";
const std::string baseUrl = "https://pki.example";
const std::string issuer = "https://pki.example/issuer";
const PkiScope scope("blue", "prod");
const std::string signInAgain = "Please run 'keldrow auth device' or 'keldrow auth password' again.";

// The runs waiting for an advisory lock, machine-wide.
int lockWaiters() {
    // Linux lists a blocked request with "->" beneath the lock it waits for. Where the file cannot
    // be opened, the loop does not run and the count is 0.
    std::ifstream locks("/proc/locks");
    int waiters = 0;
    for (std::string line; std::getline(locks, line);) {
        waiters += line.find("->") != std::string::npos ? 1 : 0;
    }
    return waiters;
}

// The correlation id is fixed so that a test can check that the server's refusal reaches the
// caller with its details intact.
KeldrowHttpException refusal(int status) {
    return KeldrowHttpException("POST", baseUrl + "/api", status, "cid-1", std::nullopt, std::nullopt);
}

// The server client with a scripted refresh; every other operation is unused.
class RefreshingClient : public client::KeldrowClient {
  public:
    explicit RefreshingClient(client::KeldrowHttpTransport& transport)
        : client::KeldrowClient(transport, std::chrono::seconds(10)) {}

    // Records the token, takes the next queued answer, runs the meanwhile hook and then returns or
    // throws. Recording comes first, so a refused refresh counts as well.
    std::optional<AuthTokenResponse> refresh(const client::BaseUrl& url,
                                             const util::SecretString& token) const override {
        EXPECT_EQ(url.text(), baseUrl);
        refreshTokens.push_back(token.reveal());
        // The failure is recorded here, and the exception then ends the service's run, as there is
        // no answer to return.
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected refresh";
            throw refusal(500);
        }
        auto next = answers.front();
        answers.pop_front();
        // Runs once the answer is settled but before the service sees it, which is the moment when
        // another run can change the stored session unnoticed.
        if (meanwhile) {
            meanwhile();
        }
        if (auto* failure = std::get_if<std::exception_ptr>(&next)) {
            std::rethrow_exception(*failure);
        }
        return std::get<AuthTokenResponse>(next);
    }

    void logout(const client::BaseUrl&, std::string_view, const util::SecretString& token) const override {
        // Recorded ahead of the scripted failure, so signedOut lists attempts and not successes.
        signedOut.push_back(token.reveal());
        if (logoutFailure) {
            std::rethrow_exception(logoutFailure);
        }
    }

    // Mutable because the overridden operations are const but have to use up answers and record
    // calls.
    mutable std::deque<std::variant<AuthTokenResponse, std::exception_ptr>> answers;
    mutable std::vector<std::string> refreshTokens;
    mutable std::vector<std::string> signedOut;
    std::exception_ptr logoutFailure;
    // What another run does while the refresh answer is on its way.
    std::function<void()> meanwhile;
};

class CommandSessionServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved under the same home / "keys" directory that the validator is given, with the
        // issuer and audience that token() puts into its claims. Without this file no token passes
        // local validation.
        CliJwtVerifierPublicKeyStore().save(keyFile(), signer.publicKeyPem(), issuer, "keldrow-cli");
    }

    std::filesystem::path keyFile() const {
        return CliJwtVerifierPublicKeyStore::pathFor(home / "keys", TlsOrigin::normalize(baseUrl));
    }
    std::int64_t now() const { return clock.now().epochSecond(); }

    // The claims satisfy the stored metadata and last 900 seconds from the clock's present time,
    // so a token minted by another signer differs from a good one in its signature alone.
    std::string token(const std::string& subject, const TokenSigner& by) const {
        return by.mint({{"iss", issuer},
                        {"sub", subject},
                        {"aud", "keldrow-cli"},
                        {"iat", now()},
                        {"exp", now() + 900}});
    }
    std::string token(const std::string& subject) const { return token(subject, signer); }

    // The lifetimes here are what the server reports, separate from the exp claim inside the
    // token. A session with expiresIn 0 therefore counts as expired even around a token that would
    // still verify.
    AuthTokenResponse tokens(const std::string& access, const std::string& refresh,
                             std::int64_t expiresIn = 900, std::int64_t refreshExpiresIn = 3600) const {
        AuthTokenResponse response;
        response.accessToken = util::SecretString(access);
        response.tokenType = "Bearer";
        response.expiresIn = expiresIn;
        response.refreshToken = util::SecretString(refresh);
        response.refreshExpiresIn = refreshExpiresIn;
        return response;
    }

    void storeSession(const AuthTokenResponse& response) { store.save(baseUrl, scope, response); }
    // Needs a stored session with an access token; neither is checked before it is dereferenced.
    std::string storedAccessToken() const { return store.load(baseUrl, scope)->accessToken()->reveal(); }

    // An operation that records the tokens it is given and answers from its script:
    // nothing for success, else the status it is refused with.
    std::function<std::string(std::string_view)> operation(std::deque<int> refusals = {}) {
        // The lambda is mutable and owns its copy of the script, so each call of operation()
        // starts afresh. With {401} the first run is refused and the second returns "done".
        return [this, refusals](std::string_view accessToken) mutable -> std::string {
            // Recorded before any refusal is thrown, so used shows each attempt in order.
            used.emplace_back(accessToken);
            if (!refusals.empty()) {
                const int status = refusals.front();
                refusals.pop_front();
                // A zero in the script stands for a success at that position.
                if (status) {
                    throw refusal(status);
                }
            }
            return "done";
        };
    }

    // The SessionRecoveryRequiredException message of `call`.
    static std::string recovery(const std::function<void()>& call) {
        // Other exception types pass through and fail the calling test. Besides returning the
        // message, this checks what all such failures share: the reason, the expected flag, no
        // separate next action, and a user message equal to what().
        try {
            call();
        } catch (const SessionRecoveryRequiredException& e) {
            EXPECT_EQ(e.reason(), failure::CliFailureReason::SESSION_RECOVERY);
            EXPECT_TRUE(e.expected());
            EXPECT_FALSE(e.nextAction());
            EXPECT_EQ(e.userMessage(), e.what());
            return e.what();
        }
        return "<no recovery failure>";
    }

    // The order matters: the store, validator and service are built from the directory, clock and
    // client above them, and members are destroyed in reverse.
    TempDirectory home;
    FakeClock clock;
    TokenSigner signer;
    keldrow::testing::ScriptedTransport transport;  // never reached
    RefreshingClient client{transport};
    TokenSessionStore store{home / "session.json", clock};
    JwtAccessTokenValidator validator{home / "keys", false, clock, util::FileOperations::posix(),
                                      [](std::string_view) { return std::optional<std::string>(); }};
    CommandSessionService service{store, client, validator, clock};
    std::vector<std::string> used;
};

TEST_F(CommandSessionServiceTest, AValidStoredSessionIsUsedWithoutAnyOtherCall) {
    const std::string access = token("alice");
    storeSession(tokens(access, "r1"));
    LogCapture log(category);
    EXPECT_EQ(service.executeWithValidAccessToken(baseUrl, scope, operation()), "done");
    EXPECT_EQ(used, std::vector<std::string>{access});
    // No refresh means the session was accepted on local checks alone, without asking the server.
    EXPECT_TRUE(client.refreshTokens.empty());
    EXPECT_TRUE(
        log.contains("debug session flow start: baseUrl=https://pki.example team=blue environment=prod\n"));
    EXPECT_TRUE(log.contains("debug session flow local access token validation accepted\n"));
}

TEST_F(CommandSessionServiceTest, AnAccessTokenThirtySecondsFromItsEndIsRenewedAndSavedFirst) {
    // The reported lifetime is 120 seconds while the token itself lasts 900, so the renewal below
    // is caused by the session's expiry and not by the token's claim.
    storeSession(tokens(token("alice"), "r1", 120));
    // At 89 seconds 31 remain, which is still enough; one second later 30 remain and the session
    // counts as expired. The limit itself belongs to the expired side.
    clock.advance(std::chrono::seconds(89));
    EXPECT_EQ(service.executeWithValidAccessToken(baseUrl, scope, operation()), "done");
    EXPECT_TRUE(client.refreshTokens.empty());

    clock.advance(std::chrono::seconds(1));  // issue time + 120 - 30
    // Minted after the clock has moved, so its issue time matches the moment of renewal.
    const std::string renewed = token("alice-2");
    client.answers.push_back(tokens(renewed, "r2"));
    LogCapture log(category);
    service.executeWithValidAccessToken(baseUrl, scope, operation());
    EXPECT_EQ(client.refreshTokens, std::vector<std::string>{"r1"});
    // The last entry is checked because used still holds the token of the first run.
    EXPECT_EQ(used.back(), renewed);
    const auto saved = store.load(baseUrl, scope);
    EXPECT_EQ(saved->refreshToken()->reveal(), "r2");
    // The stored issue time restarts at the renewal. Keeping the old one would make the new
    // session look expired at once.
    EXPECT_EQ(saved->issuedAtEpochSeconds(), now());
    EXPECT_TRUE(
        log.contains("info session flow detected expired access token, refreshing before operation\n"));
    EXPECT_TRUE(log.contains("debug session flow refresh call started\n"));
    EXPECT_TRUE(log.contains("debug session flow refresh call succeeded\n"));
    EXPECT_TRUE(log.contains("debug session flow refreshed access token validation accepted\n"));
}

TEST_F(CommandSessionServiceTest, ATokenThatFailsLocalVerificationIsRenewed) {
    // A second signer with its own key, whose tokens cannot be verified with the stored public
    // key.
    const TokenSigner stranger;
    // Each token has one fault and names the reason expected in the log: foreign signature, wrong
    // issuer, wrong audience, an algorithm that is not allowed, and text that is no JWT at all.
    // The sessions are stored with 900 seconds to run, so expiry plays no part.
    const struct {
        std::string access;
        std::string reason;
    } cases[] = {
        {token("alice", stranger), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {signer.mint({{"iss", "https://elsewhere"},
                      {"sub", "a"},
                      {"aud", "keldrow-cli"},
                      {"iat", now()},
                      {"exp", now() + 900}}),
         "TOKEN_ISSUER_MISMATCH"},
        {signer.mint({{"iss", issuer}, {"sub", "a"}, {"aud", "other"}, {"iat", now()}, {"exp", now() + 900}}),
         "TOKEN_AUDIENCE_MISMATCH"},
        {signer.mint(
             {{"iss", issuer}, {"sub", "a"}, {"aud", "keldrow-cli"}, {"iat", now()}, {"exp", now() + 900}},
             {{"alg", "ES256"}}),
         "TOKEN_ALG_NOT_ALLOWED"},
        {"opaque", "TOKEN_MALFORMED"},
    };
    for (const auto& c : cases) {
        // Replaces the session left by the previous round, whose renewed token would pass
        // validation and need no refresh.
        storeSession(tokens(c.access, "r-old"));
        const std::string renewed = token("fresh");
        client.answers.push_back(tokens(renewed, "r-new"));
        LogCapture log(category);
        used.clear();
        service.executeWithValidAccessToken(baseUrl, scope, operation());
        // The rejected token must not reach the operation; the first token it sees is the renewed
        // one.
        EXPECT_EQ(used, std::vector<std::string>{renewed}) << c.reason;
        EXPECT_EQ(storedAccessToken(), renewed);
        EXPECT_TRUE(
            log.contains("info session flow local access token validation denied: reason=" + c.reason + "\n"))
            << log.text();
    }
}

TEST_F(CommandSessionServiceTest, NoSessionOrAPendingPasswordChangeEndsBeforeAnyServerCall) {
    EXPECT_EQ(recovery([&] { service.executeWithValidAccessToken(baseUrl, scope, operation()); }),
              "No stored session found. Please run 'keldrow auth device' or 'keldrow auth password' first.");
    // Another scope of the same origin is another session.
    storeSession(tokens(token("alice"), "r1"));
    // The default scope differs from blue/prod, so the session just stored must not be found for
    // it.
    EXPECT_EQ(
        recovery([&] { service.executeWithValidAccessToken(baseUrl, PkiScope::defaults(), operation()); }),
        "No stored session found. Please run 'keldrow auth device' or 'keldrow auth password' first.");

    // The lifetime of 0 would otherwise call for a renewal. The pending password change has to be
    // noticed before the expiry, or the refresh token would be sent to the server.
    AuthTokenResponse pending = tokens(token("alice"), "r1", 0);
    pending.passwordChangeRequired = true;
    storeSession(pending);
    EXPECT_EQ(
        recovery([&] { service.executeWithValidAccessToken(baseUrl, scope, operation()); }),
        "Initial password change is required before ordinary commands. Please run 'keldrow auth password'.");
    EXPECT_TRUE(used.empty());
    EXPECT_TRUE(client.refreshTokens.empty());
}

TEST_F(CommandSessionServiceTest, AnExpiredRefreshTokenCallsNoServer) {
    // The access token has ended after 570 seconds, so a renewal is due. The refresh token has 30
    // of its 600 seconds left and is already treated as expired: the margin applies to it too, and
    // the refusal comes without a server call.
    storeSession(tokens(token("alice"), "r1", 60, 600));
    clock.advance(std::chrono::seconds(570));
    LogCapture log(category);
    EXPECT_EQ(recovery([&] { service.executeWithValidAccessToken(baseUrl, scope, operation()); }),
              "Stored refresh token has expired. " + signInAgain);
    EXPECT_TRUE(client.refreshTokens.empty());
    EXPECT_TRUE(used.empty());
    EXPECT_TRUE(log.contains("info session flow refresh denied locally: refresh token expired\n"));
}

TEST_F(CommandSessionServiceTest, RefreshRefusals) {
    // Lifetime 0 forces a renewal before the token is looked at, so its text need not be a JWT.
    storeSession(tokens("expired", "r1", 0));
    // A 401 on refresh means the session is no longer accepted, so it becomes a recovery failure
    // that tells the user to sign in again and keeps the HTTP refusal as its cause.
    client.answers.push_back(std::make_exception_ptr(refusal(401)));
    LogCapture log(category);
    try {
        service.executeWithValidAccessToken(baseUrl, scope, operation());
        FAIL() << "no failure";
    } catch (const SessionRecoveryRequiredException& e) {
        EXPECT_EQ(std::string(e.what()), "Stored session is invalid or revoked. " + signInAgain);
        const auto cause = util::causeOf(e);
        ASSERT_TRUE(cause);
        EXPECT_THROW(std::rethrow_exception(cause), KeldrowHttpException);
    }
    EXPECT_TRUE(log.contains("info session flow refresh denied by server: status=401\n"));

    // The refused session is still stored, so this call tries to renew it again. A 400 says
    // nothing certain about the session and reaches the caller as the HTTP failure it is.
    client.answers.push_back(std::make_exception_ptr(refusal(400)));
    try {
        service.executeWithValidAccessToken(baseUrl, scope, operation());
        FAIL() << "no failure";
    } catch (const KeldrowHttpException& e) {
        EXPECT_EQ(e.statusCode(), 400);
    }
    EXPECT_TRUE(log.contains("info session flow refresh failed: status=400\n"));

    // An unreachable server also passes unchanged; asking the user to sign in again would not
    // help.
    client.answers.push_back(std::make_exception_ptr(client::KeldrowUnavailableException(1, nullptr)));
    EXPECT_THROW(service.executeWithValidAccessToken(baseUrl, scope, operation()),
                 client::KeldrowUnavailableException);
    EXPECT_TRUE(used.empty());
    EXPECT_EQ(storedAccessToken(), "expired");  // a failed renewal leaves the session as it was
}

TEST_F(CommandSessionServiceTest, WithoutAVerifierKeyTheRenewedTokenFailsToo) {
    // Without the key file neither the stored token nor the renewed one can be verified, so the
    // renewal cannot cure the fault.
    std::filesystem::remove(keyFile());
    storeSession(tokens(token("alice"), "r1"));
    const std::string renewed = token("alice-2");
    client.answers.push_back(tokens(renewed, "r2"));
    LogCapture log(category);
    EXPECT_EQ(recovery([&] { service.executeWithValidAccessToken(baseUrl, scope, operation()); }),
              "Refreshed access token failed local validation. " + signInAgain);
    // One refresh and no more: a renewed token that fails validation ends the run instead of
    // starting another renewal.
    EXPECT_EQ(client.refreshTokens.size(), 1u);
    EXPECT_EQ(storedAccessToken(), renewed);  // the renewed tokens stay stored
    EXPECT_TRUE(
        log.contains("info session flow refreshed access token validation denied: "
                     "reason=TOKEN_VERIFIER_KEY_UNAVAILABLE\n"));
}

TEST_F(CommandSessionServiceTest, A401FromTheOperationRenewsOnceAndRunsItOnceMore) {
    const std::string first = token("alice");
    storeSession(tokens(first, "r1"));
    const std::string second = token("alice-2");
    client.answers.push_back(tokens(second, "r2"));
    LogCapture log(category);
    // The stored token passes the local checks, so the 401 comes as news: the service renews with
    // r1, stores the result and runs the operation a second time.
    EXPECT_EQ(service.executeWithValidAccessToken(baseUrl, scope, operation({401})), "done");
    EXPECT_EQ(used, (std::vector<std::string>{first, second}));
    EXPECT_EQ(storedAccessToken(), second);
    EXPECT_TRUE(log.contains("info session flow operation returned 401, attempting refresh-and-retry\n"));

    // A second 401 reaches the caller as the server's refusal.
    used.clear();
    // The session now holds the second token and r2. The operation is refused with it, r2 buys the
    // third token, and the second refusal is thrown instead of leading to a third refresh.
    const std::string third = token("alice-3");
    client.answers.push_back(tokens(third, "r3"));
    try {
        service.executeWithValidAccessToken(baseUrl, scope, operation({401, 401}));
        FAIL() << "no failure";
    } catch (const KeldrowHttpException& e) {
        // Still the HTTP exception and not a recovery failure, since the session itself was
        // renewed without trouble.
        EXPECT_EQ(e.statusCode(), 401);
    }
    EXPECT_EQ(used, (std::vector<std::string>{second, third}));
    EXPECT_EQ(client.refreshTokens, (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(CommandSessionServiceTest, ASessionRenewedBeforeTheCallIsRenewedAgainAfterA401) {
    storeSession(tokens("expired", "r1", 0));
    const std::string second = token("two");
    const std::string third = token("three");
    // The first answer serves the renewal made because the session had expired, the second the one
    // after the operation's 401. A renewal before the call does not use up the retry.
    client.answers.push_back(tokens(second, "r2"));
    client.answers.push_back(tokens(third, "r3"));
    service.executeWithValidAccessToken(baseUrl, scope, operation({401}));
    EXPECT_EQ(client.refreshTokens, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(used, (std::vector<std::string>{second, third}));
}

TEST_F(CommandSessionServiceTest, A401WhoseRenewalIsRefusedEndsInRecovery) {
    storeSession(tokens(token("alice"), "r1"));
    client.answers.push_back(std::make_exception_ptr(refusal(401)));
    EXPECT_EQ(recovery([&] { service.executeWithValidAccessToken(baseUrl, scope, operation({401})); }),
              "Stored session is invalid or revoked. " + signInAgain);
    // With the renewal refused there is no new token, so the operation is not run again.
    EXPECT_EQ(used.size(), 1u);
}

TEST_F(CommandSessionServiceTest, OtherRefusalsOfTheOperationPassUnchangedAfterOneRun) {
    storeSession(tokens(token("alice"), "r1"));
    // Statuses other than 401 are not cured by a new token, so the operation runs once and its
    // refusal passes on with status and correlation id unchanged.
    for (const int status : {403, 409, 500}) {
        used.clear();
        LogCapture log(category);
        try {
            service.executeWithValidAccessToken(baseUrl, scope, operation({status}));
            FAIL() << status;
        } catch (const KeldrowHttpException& e) {
            EXPECT_EQ(e.statusCode(), status);
            EXPECT_EQ(e.correlationId(), "cid-1");
        }
        EXPECT_EQ(used.size(), 1u);
        EXPECT_TRUE(log.contains("info session flow operation failed without refresh retry: status=" +
                                 std::to_string(status) + "\n"));
    }
    // Failures that are not HTTP refusals pass through as well. The return type is written out
    // because a lambda that just throws would otherwise be deduced as returning void.
    EXPECT_THROW(service.executeWithValidAccessToken(
                     baseUrl, scope, [](std::string_view) -> int { throw util::ArgumentError("bad input"); }),
                 util::ArgumentError);
    EXPECT_TRUE(client.refreshTokens.empty());
}

TEST_F(CommandSessionServiceTest, HandsTheWholeSessionAndAllowsOperationsWithoutAResult) {
    storeSession(tokens(token("alice"), "r1"));
    std::string refreshSeen;
    // This operation returns nothing, the next one returns a size; the service has to compile and
    // work for both.
    service.executeWithValidSession(baseUrl, scope, [&](const model::StoredTokenSession& session) {
        refreshSeen = session.refreshToken()->reveal();
    });
    EXPECT_EQ(refreshSeen, "r1");
    const auto size = service.executeWithValidSession(
        baseUrl, scope,
        [](const model::StoredTokenSession& session) { return session.accessToken()->size(); });
    EXPECT_GT(size, 0u);
}

TEST_F(CommandSessionServiceTest, RefusesAnAbsentScopeAndPassesStoreAndOriginFailures) {
    // An absent scope is refused outright and not replaced by the default scope.
    EXPECT_THROW(service.executeWithValidAccessToken(baseUrl, std::nullopt, operation()), util::StateError);
    // A base URL the origin rules refuse: the store's refusal passes unchanged.
    EXPECT_THROW(service.executeWithValidAccessToken("https://pki.example.", scope, operation()),
                 client::tls::origin::TlsOriginException);
    // Valid JSON, but not a set of sessions. The damaged file must be reported and not taken for
    // an absent session, which would ask the user to sign in first.
    keldrow::testing::writeFile(home / "session.json", "null");
    try {
        service.executeWithValidAccessToken(baseUrl, scope, operation());
        FAIL() << "no failure";
    } catch (const util::StateError& e) {
        EXPECT_STREQ(e.what(), "Unable to read token sessions");
    }
    EXPECT_TRUE(used.empty());
}

// Another run signs out or signs in while this run's refresh answer is on its
// way: the answer is stored only over the session it renewed, and a renewed
// session the run does not keep is signed out on the server.
TEST_F(CommandSessionServiceTest, ARefreshNeverUndoesASignOutOrASignInOfAnotherRun) {
    // The other run's token is a valid one too, so this run can go on with it after the sign-in.
    const std::string other = token("bob");
    // The optional holds the refresh token that must be stored at the end; without one, no session
    // may be left.
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        std::optional<std::string> storedRefresh;
    };
    const std::vector<Case> cases = {
        {"signed out meanwhile", [&] { store.clear(baseUrl, scope); }, std::nullopt},
        {"signed in meanwhile", [&] { store.save(baseUrl, scope, tokens(other, "r3")); }, "r3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ten seconds of life lie within the 30-second margin, so the call renews at once and the
        // hook gets its chance.
        storeSession(tokens(token("alice"), "r1", 10));
        client.signedOut.clear();
        client.answers.push_back(tokens(token("alice-2"), "r2"));
        client.meanwhile = c.meanwhile;
        if (c.storedRefresh) {
            // The run finds r3 in place of the r1 it renewed, leaves it stored and carries on with
            // that session's access token.
            EXPECT_EQ(service.executeWithValidAccessToken(baseUrl, scope, operation()), "done");
            EXPECT_EQ(used.back(), other);
            EXPECT_EQ(store.load(baseUrl, scope)->refreshToken()->reveal(), *c.storedRefresh);
        } else {
            // With the session gone there is nothing to carry on with, and storing r2 would undo
            // the sign-out.
            EXPECT_EQ(recovery([&] { service.executeWithValidAccessToken(baseUrl, scope, operation()); }),
                      "The session was signed out while this command renewed it. " + signInAgain);
            EXPECT_FALSE(store.load(baseUrl, scope));
        }
        // In both cases r2 was issued but not kept, so it alone is signed out; the other run's r3
        // must stay valid.
        EXPECT_EQ(client.signedOut, std::vector<std::string>{"r2"});
        client.meanwhile = nullptr;
    }
}

TEST_F(CommandSessionServiceTest, ARenewalThatCannotBeStoredIsSignedOutAgainAndSaysWhich) {
    keldrow::testing::FaultyFileOperations files;
    // Works on the same file as the fixture's store but through the faulty file layer. The
    // fixture's own store sets up and checks the session unaffected by the faults.
    TokenSessionStore faulty(home / "session.json", clock, files);
    CommandSessionService renewing(faulty, client, validator, clock);
    const std::string path = (home / "session.json").string();
    // signedOut and refreshed list the refresh tokens sent to the server, so a row can also demand
    // that no such call was made.
    struct Case {
        const char* name;
        keldrow::testing::FileStep failing;
        std::string renewedRefresh;
        bool signOutFails;
        std::string message;
        std::vector<std::string> signedOut;
        std::vector<std::string> refreshed;
    };
    // What happens depends on how far the renewal got. A new refresh token that cannot be stored
    // is signed out. If the server returned r1 again, signing it out would end the session still
    // on disk, so that is left alone. If the lock fails, the server is not asked at all, because a
    // renewal that cannot be stored would be lost.
    const std::vector<Case> cases = {
        {"write refused", keldrow::testing::FileStep::WRITE_TEMPORARY, "r2", false,
         "The server renewed the session, but this run could not store the renewed session at " + path +
             ", so it was signed out again. " + signInAgain,
         {"r2"}, {"r1"}},
        {"sign-out refused too", keldrow::testing::FileStep::WRITE_TEMPORARY, "r2", true,
         "The server renewed the session, but this run could not store the renewed session at " + path +
             ", and signing it out again failed: it stays valid on the server until it expires. " + signInAgain,
         {"r2"}, {"r1"}},
        {"the server kept the refresh token", keldrow::testing::FileStep::WRITE_TEMPORARY, "r1", false,
         "The server renewed the access token, but this run could not store it at " + path +
             ". The stored session stays as it was.",
         {}, {"r1"}},
        {"renewal lock refused", keldrow::testing::FileStep::LOCK, "r2", false,
         "The stored session needs renewing, but sessions cannot be stored at " + path +
             ". It was not renewed and stays as it was.",
         {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.heal();
        storeSession(tokens(token("alice"), "r1", 10));
        client.signedOut.clear();
        client.refreshTokens.clear();
        // A row that fails at the lock leaves its queued answer unused; clearing keeps the rows
        // independent of their order.
        client.answers.clear();
        client.answers.push_back(tokens(token("alice-2"), c.renewedRefresh));
        client.logoutFailure = c.signOutFails ? std::make_exception_ptr(refusal(503)) : nullptr;
        // Set after the session is stored, so the fault meets just the renewal under test.
        files.failAt(c.failing);
        try {
            renewing.executeWithValidAccessToken(baseUrl, scope, operation());
            // Not fatal, so that the remaining checks and rows still run.
            ADD_FAILURE() << "the renewal was kept";
        } catch (const failure::CliUserMessageException& e) {
            EXPECT_EQ(e.userMessage(), c.message);
            EXPECT_EQ(e.reason(), failure::CliFailureReason::FILESYSTEM);
        }
        files.heal();
        EXPECT_EQ(client.refreshTokens, c.refreshed);
        EXPECT_EQ(client.signedOut, c.signedOut);
        // Whatever failed, the file must still hold the session it had before, with r1.
        EXPECT_EQ(store.load(baseUrl, scope)->refreshToken()->reveal(), "r1");
    }
    client.logoutFailure = nullptr;
}

TEST_F(CommandSessionServiceTest, ARenewalWaitsForTheOneInFlightAndUsesWhatItStored) {
    storeSession(tokens(token("alice"), "r1", 10));
    const std::string renewed = token("alice-2");
    // Plays the other run by taking the lock file that the service takes for a renewal. The
    // optional lets the lock be released at a chosen moment.
    std::optional<util::FileLock> inFlight(
        util::FileOperations::posix().lockExclusive(home / ".session.json.renewal.lock"));
    std::optional<std::string> usedToken;
    // Counted before the thread starts, so that a rise shows the thread waiting and not a lock
    // request that was already pending.
    const int before = lockWaiters();
    std::thread waiting([&] {
        // An exception leaving a thread's function would terminate the whole test program, so it
        // is turned into a recorded failure.
        try {
            usedToken = service.executeWithValidAccessToken(baseUrl, scope, [](std::string_view accessToken) {
                return std::string(accessToken);
            });
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    // Once the run waits at the lock, the other run's renewal stores its
    // session and lets go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lockWaiters() <= before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stored while the lock is still held, as a real renewal would do. Releasing the lock first
    // would let the waiting run read the old session and refresh with r1.
    store.save(baseUrl, scope, tokens(renewed, "r2"));
    inFlight.reset();
    waiting.join();
    // After getting the lock the service has to read the session again. Going by what it loaded
    // earlier, it would send r1 to the server and find no queued answer.
    EXPECT_EQ(usedToken, renewed);
    EXPECT_TRUE(client.refreshTokens.empty());
}

}  // namespace
}  // namespace keldrow::cli::session
