/*
 * Drives a sign-in from fetching the server's verifier key to storing the session, with a scripted
 * client and confirmation but real stores writing to a temporary directory. What
 * fetchVerifierMetadata returns goes into confirmAndStore together with tokens, and the outcome is
 * judged by the message thrown, the files left on disk and the tokens handed to logout. Tests
 * steer a run by replacing the client's functions or the confirmation's answer after the fixture
 * has built the enrolment, which works because the enrolment refers to those same objects.
 */
#include "cli/auth/SignInEnrolment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "cli/FakeConsole.h"
#include "cli/failure/CliUserMessageException.h"
#include "client/KeldrowHttpException.h"
#include "client/KeldrowUnavailableException.h"
#include "client/tls/TlsTransportException.h"
#include "support/FakeClock.h"
#include "support/ScriptedTransport.h"
#include "support/TempDirectory.h"
#include "util/Log.h"

namespace keldrow::cli::auth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view base = "https://pki.example";
constexpr std::string_view pem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PUBLIC KEY-----\n";

// Replaces the calls a sign-in makes with functions the test sets, so these overrides never touch
// the transport given to the base class. The fixture fills fetch but leaves lookup empty, and
// calling an empty std::function throws std::bad_function_call, so a test that prints the user has
// to set lookup first.
class VerifierClient final : public client::KeldrowClient {
  public:
    explicit VerifierClient(client::KeldrowHttpTransport& transport) : KeldrowClient(transport, 60s) {}

    std::optional<client::JwtVerifierPublicKeyResponse> fetchJwtVerifierPublicKey(
        const client::BaseUrl&) const override {
        return fetch();
    }
    std::optional<keldrow::auth::api::CurrentUserResponse> currentUser(const client::BaseUrl&,
                                                                       std::string_view) const override {
        return lookup();
    }
    void logout(const client::BaseUrl&, std::string_view, const util::SecretString& token) const override {
        // Recorded before the refusal is thrown, so a failed sign-out still shows which token was
        // tried: with refuseLogout set, the list holds "refresh" all the same.
        signedOut.push_back(token.reveal());
        if (refuseLogout) {
            throw client::KeldrowUnavailableException(1, nullptr);
        }
    }

    // Mutable because logout overrides a const method and still has to record its call.
    mutable std::vector<std::string> signedOut;
    bool refuseLogout = false;
    std::function<std::optional<client::JwtVerifierPublicKeyResponse>()> fetch;
    std::function<std::optional<keldrow::auth::api::CurrentUserResponse>()> lookup;
};

// Answers as scripted and notes what the user was shown when asked.
class ScriptedConfirmation final : public JwtValidationConfirmation {
  public:
    bool confirm(std::string_view origin, const client::JwtVerifierPublicKeyResponse&) override {
        askedFor = origin;
        // Taken at the moment of the question, so a test can tell files written before the user's
        // answer from files written after it.
        filesWhenAsked = filesIn(directory);
        return answer;
    }
    // Gives bare file names without their directories, so a key under "keys" and the session file
    // beside it end up in one flat list. Directories and named pipes are left out, and a root that
    // does not exist gives an empty list.
    static std::vector<fs::path> filesIn(const fs::path& root) {
        std::vector<fs::path> found;
        if (fs::exists(root)) {
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                if (entry.is_regular_file()) {
                    found.push_back(entry.path().filename());
                }
            }
        }
        // Directory iteration has no defined order, and the tests compare with a fixed list.
        std::sort(found.begin(), found.end());
        return found;
    }

    bool answer = true;
    // Has to be set before confirm is called: an empty path does not exist, so filesWhenAsked
    // would be empty whatever had been written. The fixture's constructor points it at home.
    fs::path directory;
    std::string askedFor;
    std::vector<fs::path> filesWhenAsked;
};

// Members are built in the order they are declared, so home, clock and transport come before the
// objects made from them, and enrolment comes last. Destruction runs the other way round, which
// keeps what the enrolment refers to alive longer than the enrolment.
class SignInEnrolmentTest : public ::testing::Test {
  protected:
    SignInEnrolmentTest() {
        confirmation.directory = home.path();
        client.fetch = [] {
            return client::JwtVerifierPublicKeyResponse{"EdDSA", std::string(pem), "https://issuer.example",
                                                        "api"};
        };
    }

    // Makes the fetch fail with the given exception and returns the message the enrolment turns it
    // into. An exception_ptr lets one helper raise exceptions of unrelated types. Anything but a
    // CliUserMessageException escapes and fails the test, and client.fetch stays replaced
    // afterwards.
    std::string fetchFailure(std::exception_ptr failure, SignInEnrolment::Wording wording) {
        client.fetch = [failure]() -> std::optional<client::JwtVerifierPublicKeyResponse> {
            std::rethrow_exception(failure);
        };
        try {
            enrolment.fetchVerifierMetadata(base, wording);
        } catch (const failure::CliUserMessageException& stopped) {
            EXPECT_EQ(stopped.reason(), failure::CliFailureReason::USER_INPUT);
            return stopped.what();
        }
        // Matches none of the expected messages, so a fetch that wrongly succeeds shows up in the
        // caller's comparison.
        return "not stopped";
    }

    // The two tokens differ in text so that a check can tell which of them was stored or sent to
    // logout.
    client::AuthTokenResponse tokens() const {
        client::AuthTokenResponse response;
        response.accessToken = util::SecretString("access");
        response.refreshToken = util::SecretString("refresh");
        response.expiresIn = 900;
        return response;
    }

    testing::ConsoleCapture capture;
    keldrow::testing::TempDirectory home;
    keldrow::testing::FakeClock clock;
    keldrow::testing::ScriptedTransport transport;
    VerifierClient client{transport};
    session::TokenSessionStore sessions{home / "session.json", clock};
    session::CliJwtVerifierPublicKeyStore keys;
    ScriptedConfirmation confirmation;
    SignInEnrolment enrolment{client, sessions, confirmation, keys, home / "keys"};
    cert::api::contract::scope::PkiScope scope{"team-a", std::nullopt};
};

// The wording chooses only the middle sentence, "Initialization stopped" or "Login stopped", while
// the cause chooses the rest: an HTTP refusal names its status, here 404, and a TLS failure or an
// absent key counts as an invalid key.
TEST_F(SignInEnrolmentTest, FetchFailuresBecomeTheCommandsMessages) {
    const auto refused = std::make_exception_ptr(client::KeldrowHttpException(
        "GET", "https://pki.example/api/v1/auth/public-key", 404, "c-1", "NOT_FOUND", "no"));
    EXPECT_EQ(
        fetchFailure(refused, SignInEnrolment::deviceWording),
        "Unable to fetch JWT verifier public key from server (status 404). Initialization stopped. Please "
        "check server JWT key configuration and retry.");
    EXPECT_EQ(fetchFailure(refused, SignInEnrolment::passwordWording),
              "Unable to fetch JWT verifier public key from server (status 404). Login stopped. Please check "
              "server "
              "JWT key configuration and retry.");
    const auto tls = std::make_exception_ptr(client::tls::TlsTransportException("handshake failed", nullptr));
    EXPECT_EQ(fetchFailure(tls, SignInEnrolment::passwordWording),
              "Fetched JWT verifier public key is invalid. Login stopped. Please check server key endpoint "
              "payload.");
    client.fetch = [] { return std::nullopt; };
    // The inner handler checks the text and throws again so that the outer EXPECT_THROW still sees
    // the exception. If nothing is thrown at all, the outer check is the one that fails.
    EXPECT_THROW(
        {
            try {
                enrolment.fetchVerifierMetadata(base, SignInEnrolment::deviceWording);
            } catch (const failure::CliUserMessageException& stopped) {
                EXPECT_STREQ(
                    stopped.what(),
                    "Fetched JWT verifier public key is invalid. Initialization stopped. Please check server "
                    "key endpoint payload.");
                throw;
            }
        },
        failure::CliUserMessageException);
}

TEST_F(SignInEnrolmentTest, UnreachableServerAndUndecodableAnswersPassUnchanged) {
    client.fetch = []() -> std::optional<client::JwtVerifierPublicKeyResponse> {
        throw client::KeldrowUnavailableException(3, nullptr);
    };
    EXPECT_THROW(enrolment.fetchVerifierMetadata(base, SignInEnrolment::deviceWording),
                 client::KeldrowUnavailableException);
    client.fetch = []() -> std::optional<client::JwtVerifierPublicKeyResponse> {
        throw client::KeldrowClientException("Keldrow server returned an invalid response.");
    };
    // Reaching the empty handler is the pass. The handler before it catches the case where the
    // enrolment has turned the answer into a message for the user, and any other exception type
    // escapes and fails the test.
    try {
        enrolment.fetchVerifierMetadata(base, SignInEnrolment::deviceWording);
        FAIL();
    } catch (const failure::CliUserMessageException&) {
        FAIL() << "an undecodable answer is no refusal";
    } catch (const client::KeldrowClientException&) {
    }
}

// Both answers run against the same home directory, so the yes starts from the empty directory
// that the no is shown to leave behind.
TEST_F(SignInEnrolmentTest, NothingIsWrittenBeforeYesThenKeyBeforeSession) {
    const auto verifier = enrolment.fetchVerifierMetadata(base, SignInEnrolment::passwordWording);
    confirmation.answer = false;
    try {
        enrolment.confirmAndStore(base, scope, verifier, tokens());
        FAIL();
    } catch (const failure::CliUserMessageException& stopped) {
        EXPECT_STREQ(stopped.what(), "Authentication cancelled. No local authentication state was stored.");
    }
    // Lock files would be listed too, so a declined sign-in must not even have opened the stores
    // for writing.
    EXPECT_TRUE(ScriptedConfirmation::filesIn(home.path()).empty());

    confirmation.answer = true;
    enrolment.confirmAndStore(base, scope, verifier, tokens());
    EXPECT_EQ(confirmation.askedFor, base);
    // The snapshot comes from the second question, as each call of confirm overwrites the one
    // before.
    EXPECT_TRUE(confirmation.filesWhenAsked.empty());
    // The locks of the session file and of the key stay beside them.
    EXPECT_EQ(ScriptedConfirmation::filesIn(home.path()),
              (std::vector<fs::path>{".backend-jwt-ed25519-public.pem.lock", ".session.json.lock",
                                     "backend-jwt-ed25519-public.pem",
                                     "backend-jwt-validation.properties", "session.json"}));
    // Reading back through the store shows that the session is found under the origin and scope it
    // was saved for, which the file's presence alone would not.
    const auto stored = sessions.load(base, scope);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken()->reveal(), "access");
}

TEST_F(SignInEnrolmentTest, AVerifierTheKeyStoreRefusesStoresNothing) {
    auto verifier = enrolment.fetchVerifierMetadata(base, SignInEnrolment::deviceWording);
    // The line break is what the key store refuses. The confirmation answers yes by default, so
    // the StateError does not come from a declined question, and the empty directory shows that
    // the session was not written either.
    verifier.audience = "api\nother";
    EXPECT_THROW(enrolment.confirmAndStore(base, scope, verifier, tokens()), util::StateError);
    EXPECT_TRUE(ScriptedConfirmation::filesIn(home.path()).empty());
}

// A session file that cannot be changed (here a named pipe at its lock) is
// found before the server is asked; a session the server issued all the same
// is signed out again, and the message says what became of it.
TEST_F(SignInEnrolmentTest, ASessionTheStoreCannotTakeIsRefusedFirstAndSignedOutAfter) {
    // The pipe takes the name of the lock that the store keeps beside session.json. Were it not
    // created, storing would succeed and the checks below would fail for a misleading reason,
    // hence the ASSERT.
    ASSERT_EQ(::mkfifo((home / ".session.json.lock").c_str(), 0600), 0);
    const std::string path = (home / "session.json").string();
    try {
        enrolment.checkSessionStorable();
        // Does not leave the test, unlike FAIL, so the sign-out rounds below still run.
        ADD_FAILURE() << "not refused";
    } catch (const failure::CliUserMessageException& refused) {
        EXPECT_EQ(refused.what(),
                  "Sessions cannot be stored at " + path + ". No sign-in was started and no session was saved.");
        // The reason is FILESYSTEM, whereas a failed key fetch is reported as USER_INPUT.
        EXPECT_EQ(refused.reason(), failure::CliFailureReason::FILESYSTEM);
    }
    for (const bool refuseLogout : {false, true}) {
        SCOPED_TRACE(refuseLogout);
        // Without this the second round would find {"refresh", "refresh"} and fail.
        client.signedOut.clear();
        client.refuseLogout = refuseLogout;
        const auto verifier = enrolment.fetchVerifierMetadata(base, SignInEnrolment::deviceWording);
        try {
            enrolment.confirmAndStore(base, scope, verifier, tokens());
            ADD_FAILURE() << "stored";
        } catch (const failure::CliUserMessageException& stopped) {
            EXPECT_EQ(std::string(stopped.what()),
                      refuseLogout ? "The server issued a session, but this run could not store it and signing it "
                                     "out again failed: it stays valid on the server until it expires. No session "
                                     "was saved."
                                   : "The server issued a session, but this run could not store it, so it was "
                                     "signed out again. No session was saved.");
        }
        // Sign-out uses the refresh token, not the access token, and is tried exactly once whether
        // or not the server accepts it.
        EXPECT_EQ(client.signedOut, std::vector<std::string>{"refresh"});
    }
}

// Every session the sign-in receives is stored or signed out: one it stops
// before storing, and the one stored before under the key, which the new one
// replaces.
TEST_F(SignInEnrolmentTest, ASessionNotKeptAndOneReplacedAreSignedOut) {
    const auto verifier = enrolment.fetchVerifierMetadata(base, SignInEnrolment::passwordWording);
    auto refused = verifier;
    refused.audience = "api\nother";
    // Differs from the new session only in its refresh token, which is how signedOut and the final
    // load tell the two apart.
    client::AuthTokenResponse earlier = tokens();
    earlier.refreshToken = util::SecretString("earlier-refresh");
    // The verifier is held by reference, so the objects the cases name must outlive the list.
    // signedOut lists the refresh tokens expected at logout, and stored says whether the new
    // session is the one kept.
    struct Case {
        const char* name;
        bool answer;
        const client::JwtVerifierPublicKeyResponse& verifier;
        bool storedBefore;
        std::vector<std::string> signedOut;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"declined", false, verifier, false, {"refresh"}, false},
        {"refused verifier material", true, refused, false, {"refresh"}, false},
        {"replaces an earlier session", true, verifier, true, {"earlier-refresh"}, true},
        {"first of its key", true, verifier, false, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session left by the previous case would count as an earlier one: after "replaces an
        // earlier session", the case "first of its key" would sign out "refresh" instead of
        // nothing.
        sessions.clearAll();
        if (c.storedBefore) {
            sessions.save(base, scope, earlier);
        }
        client.signedOut.clear();
        confirmation.answer = c.answer;
        try {
            enrolment.confirmAndStore(base, scope, c.verifier, tokens());
        } catch (const util::StateError&) {
            EXPECT_FALSE(c.stored);
        }
        EXPECT_EQ(client.signedOut, c.signedOut);
        const auto stored = sessions.load(base, scope);
        // False both when nothing is stored and when the stored session is still the earlier one,
        // so true means that the new session itself was kept.
        EXPECT_EQ(stored && stored->refreshToken()->reveal() == "refresh", c.stored);
    }
}

// A lookup that throws prints the warning alone, while one that returns no user prints the heading
// first, so the heading comes after the lookup has returned. In neither case does an exception
// reach the caller, since the sign-in itself has already succeeded.
TEST_F(SignInEnrolmentTest, AFailedAccountLookupIsAWarningOnly) {
    const auto log = util::logger("test.SignInEnrolment");
    client.lookup = []() -> std::optional<keldrow::auth::api::CurrentUserResponse> {
        throw client::KeldrowUnavailableException(3, nullptr);
    };
    enrolment.printSignedInUser(base, util::SecretString("access"), *log);
    EXPECT_EQ(capture.console.out(),
              "Signed in, but the account name could not be read. Run 'keldrow me' to check it.\n");

    // The captured output adds up otherwise, and the next comparison is with the whole text.
    capture.console.clear();
    client.lookup = [] { return std::nullopt; };
    enrolment.printSignedInUser(base, util::SecretString("access"), *log);
    EXPECT_EQ(capture.console.out(),
              "\nSigned in as\n------------\n"
              "Signed in, but the account name could not be read. Run 'keldrow me' to check it.\n");

    capture.console.clear();
    client.lookup = [] {
        keldrow::auth::api::CurrentUserResponse user;
        user.username = "alice";
        user.displayName = "Alice Example";
        return std::optional(user);
    };
    enrolment.printSignedInUser(base, util::SecretString("access"), *log);
    // Looks for one row, spacing included, so other rows may change without breaking this test.
    EXPECT_NE(capture.console.out().find("  Display Name:            Alice Example\n"), std::string::npos);
}

}  // namespace
}  // namespace keldrow::cli::auth
