/*
 * Runs the forced change of a first password with stubs for the server, the token check and the
 * prompt, but with a real session store in a temporary directory. The first token is checked, a
 * new password is obtained, the change is sent, the earlier session is signed out and removed, and
 * a fresh sign-in follows with the new password. The stubs record each call, and the tests use the
 * records to show how far a run came. The dividing point is the change itself: a failure before it
 * leaves the earlier session stored, one after it does not.
 */
#include "cli/auth/InitialPasswordChangeWorkflow.h"

#include <gtest/gtest.h>

#include <functional>

#include "cli/FakeConsole.h"
#include "cli/failure/CliUserMessageException.h"
#include "client/KeldrowHttpException.h"
#include "client/KeldrowUnavailableException.h"
#include "support/FakeClock.h"
#include "support/ScriptedTransport.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view base = "https://pki.example";
// Has to be a well-formed UUID, because the workflow parses the token's user into the request's id
// and stops if it cannot.
constexpr std::string_view userId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// An answer from the server that says no; only the status and the error code matter to the tests.
std::exception_ptr refusal(int status, std::optional<std::string> code = std::nullopt) {
    return std::make_exception_ptr(client::KeldrowHttpException("POST", "https://pki.example/x", status,
                                                                "c-1", std::move(code), std::nullopt));
}

// No answer from the server at all, as opposed to refusal().
std::exception_ptr unreachable() {
    return std::make_exception_ptr(client::KeldrowUnavailableException(1, nullptr));
}

// The access token's text tells the sessions apart: "earlier-access" is stored beforehand,
// "first-access" is the temporary one, and "fresh-access" comes from the second sign-in.
client::AuthTokenResponse tokens(std::string access, bool changeRequired) {
    client::AuthTokenResponse response;
    response.accessToken = util::SecretString(std::move(access));
    response.refreshToken = util::SecretString("refresh");
    response.expiresIn = 900;
    response.refreshExpiresIn = 3600;
    response.passwordChangeRequired = changeRequired;
    return response;
}

// Records what is sent and fails on request. The records are mutable because the overridden
// methods are const.
class ChangeClient final : public client::KeldrowClient {
  public:
    explicit ChangeClient(client::KeldrowHttpTransport& transport) : KeldrowClient(transport, 60s) {}

    void changePassword(const client::BaseUrl&, std::string_view accessToken,
                        const client::AuthPasswordChangeRequest& request) const override {
        // Recorded before the failure is thrown, so an empty list means the change was never
        // tried.
        changes.push_back(request);
        // The change is authorised by the temporary token, not by the one of the stored session.
        EXPECT_EQ(accessToken, "first-access");
        if (changeFailure) {
            std::rethrow_exception(changeFailure);
        }
    }
    std::optional<client::AuthTokenResponse> login(const client::BaseUrl&, std::string_view username,
                                                   const util::SecretString& password) const override {
        logins.emplace_back(std::string(username), password.reveal());
        if (loginFailure) {
            std::rethrow_exception(loginFailure);
        }
        // With stillRequired set, the server accepts the new password but again hands out a
        // temporary session.
        return tokens("fresh-access", stillRequired);
    }
    void logout(const client::BaseUrl&, std::string_view accessToken, const util::SecretString&) const override {
        signedOut.emplace_back(accessToken);
    }

    std::exception_ptr changeFailure;
    std::exception_ptr loginFailure;
    bool stillRequired = false;
    mutable std::vector<client::AuthPasswordChangeRequest> changes;
    mutable std::vector<std::pair<std::string, std::string>> logins;
    mutable std::vector<std::string> signedOut;
};

// The workflow must use the overload that takes the fetched verifier key; the other one reports a
// failure. ADD_FAILURE does not leave the method, so it still has to return a result.
class ScriptedValidator final : public session::AccessTokenValidator {
  public:
    AccessTokenValidationResult validate(std::string_view, std::optional<std::string_view>) const override {
        ADD_FAILURE() << "the first token is checked against the fetched values only";
        return {};
    }
    AccessTokenValidationResult validate(
        std::string_view, std::optional<std::string_view> token,
        const std::optional<client::JwtVerifierPublicKeyResponse>& fetched) const override {
        EXPECT_EQ(token, "first-access");
        EXPECT_TRUE(fetched && fetched->issuer == "https://issuer.example");
        return result;
    }
    // By default the token is valid and names userId; tests replace this to simulate a bad token.
    AccessTokenValidationResult result{true, "VALID", std::string(userId)};
};

// Counts the questions, so that tests can prove that none was asked.
class ScriptedPrompt final : public CliSecretPrompt {
  public:
    util::SecretString readNewPassword() override {
        ++newPasswordReads;
        return util::SecretString("typed-new-password");
    }
    std::string readUsername() override {
        ++usernameReads;
        return "asked-user";
    }
    int newPasswordReads = 0;
    int usernameReads = 0;
};

class InitialPasswordChangeWorkflowTest : public ::testing::Test {
  protected:
    // The constructor body runs after all members are initialised, so it may use scope although
    // that is declared below sessions. The stored session shows later whether the workflow removed
    // it.
    InitialPasswordChangeWorkflowTest() { sessions.save(base, scope, tokens("earlier-access", false)); }

    // fromFile says whether the current password came from a file, which forbids prompting for the
    // new one.
    client::AuthTokenResponse complete(std::string_view username = "alice", bool fromFile = false,
                                       std::optional<std::filesystem::path> newFile = std::nullopt) {
        // Set anew on each call because the workflow empties the caller's secret, which several
        // tests check afterwards.
        current = util::SecretString("temporary-password");
        return workflow.complete(base, scope, tokens("first-access", true), verifier, username, current,
                                 newFile, fromFile);
    }

    // Catches only the user-facing stop. Server refusals that pass through the workflow escape
    // from here, so their test calls complete() itself.
    std::string stopMessage(std::string_view username = "alice", bool fromFile = false) {
        try {
            complete(username, fromFile);
        } catch (const failure::CliUserMessageException& stopped) {
            EXPECT_EQ(stopped.reason(), failure::CliFailureReason::USER_INPUT);
            return stopped.what();
        }
        return "not stopped";
    }

    bool earlierSessionStored() { return sessions.load(base, scope).has_value(); }

    testing::ConsoleCapture capture;
    keldrow::testing::TempDirectory home;
    keldrow::testing::FakeClock clock;
    keldrow::testing::ScriptedTransport transport;
    ChangeClient client{transport};
    // Declared after home and clock, which it is built from; the workflow below in turn takes
    // references to the stubs above it.
    session::TokenSessionStore sessions{home / "session.json", clock};
    ScriptedValidator validator;
    ScriptedPrompt prompt;
    InitialPasswordChangeWorkflow workflow{client, sessions, validator, prompt};
    cert::api::contract::scope::PkiScope scope{std::nullopt, std::nullopt};
    client::JwtVerifierPublicKeyResponse verifier{"EdDSA", "pem", "https://issuer.example", "api"};
    util::SecretString current;
};

TEST_F(InitialPasswordChangeWorkflowTest, ChangesThenSignsInAgainWithTheNewPassword) {
    const auto fresh = complete();
    EXPECT_EQ(fresh.accessToken->reveal(), "fresh-access");
    // Ends the test if no change was recorded, as the next lines index the list.
    ASSERT_EQ(client.changes.size(), 1u);
    // The id in the request comes from the validated token, not from the user name typed in.
    EXPECT_EQ(client.changes[0].userId->toString(), userId);
    EXPECT_EQ(client.changes[0].currentPassword->reveal(), "temporary-password");
    EXPECT_EQ(client.changes[0].newPassword->reveal(), "typed-new-password");
    // Exactly one further sign-in, and with the new password, not the temporary one.
    EXPECT_EQ(client.logins,
              (std::vector<std::pair<std::string, std::string>>{{"alice", "typed-new-password"}}));
    EXPECT_FALSE(earlierSessionStored());  // removed; the caller stores the fresh one after the question
    EXPECT_TRUE(current.empty());
    EXPECT_NE(capture.console.out().find("Your initial password must be changed before you can continue."),
              std::string::npos);
}

// The change needs no user name, as the id comes from the token, but the sign-in after it does.
// Two blanks count as no name, so the prompt is used once.
TEST_F(InitialPasswordChangeWorkflowTest, ABlankUserNameIsAskedForTheFreshSignIn) {
    complete("  ");
    EXPECT_EQ(prompt.usernameReads, 1);
    EXPECT_EQ(client.logins.at(0).first, "asked-user");
}

TEST_F(InitialPasswordChangeWorkflowTest, ANewPasswordFileIsReadInsteadOfThePrompt) {
    // The line ending is not part of the password, as the comparison at the end shows.
    keldrow::testing::writeFile(home / "new.txt", "from-the-file\n");
    // Readable by the owner alone, so the file meets the rule against group and other write
    // access.
    std::filesystem::permissions(home / "new.txt", std::filesystem::perms::owner_read);
    complete("alice", true, home / "new.txt");
    EXPECT_EQ(prompt.newPasswordReads, 0);
    EXPECT_EQ(client.changes.at(0).newPassword->reveal(), "from-the-file");
}

TEST_F(InitialPasswordChangeWorkflowTest, AnUntrustedFirstTokenStopsBeforeAnyQuestion) {
    // Three ways for the token to fail: not valid, valid but with a blank user, and valid with a
    // user that is no UUID. The first two share a message; the last has its own.
    validator.result = {false, "TOKEN_SIGNATURE_OR_CLAIMS_INVALID", std::nullopt};
    EXPECT_EQ(stopMessage(), "The initial login token could not be verified. Login stopped; please retry.");
    validator.result = {true, "VALID", "  "};
    EXPECT_EQ(stopMessage(), "The initial login token could not be verified. Login stopped; please retry.");
    validator.result = {true, "VALID", "alice"};
    EXPECT_EQ(stopMessage(),
              "The initial login token has an invalid user identity. Login stopped; please retry.");
    // The counters add up over all three runs, so zero here covers each of them.
    EXPECT_EQ(prompt.newPasswordReads, 0);
    EXPECT_TRUE(client.changes.empty());
    EXPECT_TRUE(earlierSessionStored());
    EXPECT_TRUE(current.empty());
}

TEST_F(InitialPasswordChangeWorkflowTest, APasswordFileNeedsANewPasswordFile) {
    // The second argument says the current password came from a file while no new file is given.
    // The run stops instead of falling back to the prompt.
    EXPECT_EQ(stopMessage("alice", true),
              "Initial password change requires --new-password-file when --password-file is used");
    EXPECT_TRUE(client.changes.empty());
}

TEST_F(InitialPasswordChangeWorkflowTest, FailuresSayWhetherThePasswordIsAlreadyChanged) {
    // The one text for each failed sign-in after the change, whatever its status or code, since by
    // then the old password no longer works.
    const std::string changed(InitialPasswordChangeWorkflow::changedPasswordMessage);
    struct Case {
        std::string name;
        std::exception_ptr changeFailure;
        std::exception_ptr loginFailure;
        bool stillRequired;
        std::string message;
        // True exactly for the cases that fail in the change itself; from there the expected
        // sign-outs are derived.
        bool earlierSessionKept;
    };
    // The first two cases carry the same code and differ in the status: 401 means a wrong current
    // password whatever the code says, and only with 400 does the code decide.
    const Case cases[] = {
        {"change refused 401", refusal(401, "TEMPORARY_CREDENTIAL_EXPIRED"), nullptr, false,
         "Current password was rejected. No session was saved; please retry with the correct current "
         "password.",
         true},
        {"temporary password expired", refusal(400, "TEMPORARY_CREDENTIAL_EXPIRED"), nullptr, false,
         "Your temporary password has expired. No session was saved; ask an administrator to reset it.",
         true},
        {"change unreachable", unreachable(), nullptr, false,
         "Initial password change failed. No initial session was saved; please retry.", true},
        {"fresh sign-in refused 401", nullptr, refusal(401), false, changed, false},
        {"fresh sign-in refused 400", nullptr, refusal(400, "TEMPORARY_CREDENTIAL_EXPIRED"), false, changed,
         false},
        {"fresh sign-in unreachable", nullptr, unreachable(), false, changed, false},
        {"still a temporary session", nullptr, nullptr, true,
         "The server still requires an initial password change. No session was saved; please contact an "
         "administrator.",
         false},
    };
    for (const Case& c : cases) {
        // An earlier case may have removed the session, so it is stored again. The assignments
        // below also clear the failures of the case before, as a null pointer means the call
        // succeeds.
        sessions.save(base, scope, tokens("earlier-access", false));
        client.changeFailure = c.changeFailure;
        client.loginFailure = c.loginFailure;
        client.stillRequired = c.stillRequired;
        EXPECT_EQ(stopMessage(), c.message) << c.name;
        EXPECT_EQ(earlierSessionStored(), c.earlierSessionKept) << c.name;
        EXPECT_TRUE(current.empty()) << c.name;
        // The earlier session goes only signed out, and a fresh session the
        // workflow will not hand on is not left live.
        std::vector<std::string> signedOut;
        // The list is built in the order of the calls: the last case gives "earlier-access" then
        // "fresh-access", and the first three give an empty list.
        if (!c.earlierSessionKept) {
            signedOut.push_back("earlier-access");
        }
        if (c.stillRequired) {
            signedOut.push_back("fresh-access");
        }
        EXPECT_EQ(client.signedOut, signedOut) << c.name;
        // The client keeps adding to its record, so it is emptied before the next case.
        client.signedOut.clear();
    }
}

TEST_F(InitialPasswordChangeWorkflowTest, OtherRefusalsOfTheChangePassUnchanged) {
    // A 400 with a code the workflow has no message for. The client's exception comes out as it
    // is, so the caller can still read the code.
    client.changeFailure = refusal(400, "PASSWORD_POLICY_VIOLATION");
    current = util::SecretString("temporary-password");
    try {
        complete();
        FAIL();
    } catch (const client::KeldrowHttpException& refused) {
        EXPECT_EQ(refused.errorCode(), "PASSWORD_POLICY_VIOLATION");
    }
    // The server refused, so the password is unchanged and the stored session must remain.
    EXPECT_TRUE(earlierSessionStored());
}

}  // namespace
}  // namespace keldrow::cli::auth
