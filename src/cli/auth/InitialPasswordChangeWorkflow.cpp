/*
 * Turns a login made with a temporary password into a login under a new one. The first token is
 * validated and its subject becomes the user id in the change request. After the change, the
 * session stored for the origin and scope is signed out, and a second login runs with the new
 * password. A flag passed by reference between the two methods records whether the change call has
 * succeeded, and it picks the wording of a later failure. The fresh tokens are returned to the
 * caller and not saved here.
 */
#include "cli/auth/InitialPasswordChangeWorkflow.h"

#include "cli/auth/CliSecretFileReader.h"
#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/session/IssuedSession.h"
#include "client/KeldrowHttpException.h"
#include "util/Log.h"
#include "util/Text.h"
#include "util/Uuid.h"

namespace keldrow::cli::auth {

namespace {

[[noreturn]] void stop(const std::string& message, std::exception_ptr cause = nullptr) {
    throw failure::CliUserMessageException(message, failure::CliFailureReason::USER_INPUT, cause);
}

spdlog::logger& log() {
    static const auto logger = util::logger("keldrow.cli.auth.InitialPasswordChangeWorkflow");
    return *logger;
}

// Wipes a password however the workflow ends.
struct WipeOnExit {
    // Held by reference, so the destructor replaces the caller's own secret and not a copy of it.
    util::SecretString& secret;
    ~WipeOnExit() { secret = util::SecretString(); }
};

}  // namespace

client::AuthTokenResponse InitialPasswordChangeWorkflow::complete(
    const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope,
    const client::AuthTokenResponse& firstTokens, const client::JwtVerifierPublicKeyResponse& verifier,
    std::string_view username, util::SecretString& currentPassword,
    const std::optional<std::filesystem::path>& newPasswordFile, bool currentPasswordFromFile) {
    // Stands before the first check, so a rejected token also leaves the caller's password wiped.
    const WipeOnExit wipeCurrent{currentPassword};
    const auto checked =
        validator_.validate(baseUrl.text(), firstTokens.accessToken, std::optional(verifier));
    // The subject is optional even on a valid result, so it is tested before it is dereferenced;
    // without it there is no account to name in the change request.
    if (!checked.valid || !checked.subject || util::isBlank(*checked.subject)) {
        stop("The initial login token could not be verified. Login stopped; please retry.");
    }
    std::optional<util::Uuid> userId;
    try {
        userId = util::Uuid::parse(*checked.subject);
    } catch (const std::exception&) {
        stop("The initial login token has an invalid user identity. Login stopped; please retry.",
             std::current_exception());
    }
    console::CliUx::info("\U0001F510 Your initial password must be changed before you can continue.");

    // Declared outside the try block so that the handlers can still read it after changeAndSignIn
    // has thrown.
    bool passwordChanged = false;
    try {
        return changeAndSignIn(baseUrl, scope, firstTokens, *userId, username, currentPassword,
                               newPasswordFile, currentPasswordFromFile, passwordChanged);
    } catch (const failure::CliUserMessageException&) {
        // Comes before the broader handlers so that a message already worded for the user, such as
        // the one about a missing --new-password-file, leaves unchanged.
        throw;
    } catch (const client::KeldrowHttpException& refused) {
        // Tested before the status code. Once the change is in force, a 401 comes from a later
        // call such as the fresh login, and saying that the current password was rejected would
        // mislead the user.
        if (passwordChanged) {
            stop(std::string(changedPasswordMessage), std::current_exception());
        }
        if (refused.statusCode() == 401) {
            stop(
                "Current password was rejected. No session was saved; please retry with the correct current "
                "password.",
                std::current_exception());
        }
        if (refused.errorCode() == "TEMPORARY_CREDENTIAL_EXPIRED") {
            stop(
                "Your temporary password has expired. No session was saved; ask an administrator to reset "
                "it.",
                std::current_exception());
        }
        // A refusal before the change with another status and code reaches the caller as the
        // original exception.
        throw;
    } catch (const std::exception&) {
        // The message for the user is general, so the details go to the debug log.
        util::logFailure(log(), spdlog::level::debug, "Initial password workflow failed",
                         std::current_exception());
        stop(passwordChanged ? std::string(changedPasswordMessage)
                             : "Initial password change failed. No initial session was saved; please retry.",
             std::current_exception());
    }
}

client::AuthTokenResponse InitialPasswordChangeWorkflow::changeAndSignIn(
    const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope,
    const client::AuthTokenResponse& firstTokens, const util::Uuid& userId, std::string_view username,
    util::SecretString& currentPassword, const std::optional<std::filesystem::path>& newPasswordFile,
    bool currentPasswordFromFile, bool& passwordChanged) {
    util::SecretString newPassword;
    // The file takes precedence over the prompt. If the current password came from a file and no
    // new one did, the run stops before the server is asked to change anything, and it does not
    // wait for typed input.
    if (newPasswordFile) {
        newPassword = CliSecretFileReader::read(*newPasswordFile);
    } else if (currentPasswordFromFile) {
        stop("Initial password change requires --new-password-file when --password-file is used");
    } else {
        newPassword = prompt_.readNewPassword();
    }
    const client::AuthPasswordChangeRequest request{userId, currentPassword, newPassword};
    console::CliUx::withSpinner("Changing initial password", [&] {
        client_.changePassword(
            baseUrl, firstTokens.accessToken ? firstTokens.accessToken->reveal() : std::string(), request);
    });
    // Set as soon as the change call returns, before the next step that can throw. Set after the
    // session clean-up, a failing load would be reported as a password that was not changed.
    passwordChanged = true;
    // The origin's earlier session is ended before it goes: removed unrevoked,
    // it would stay live with nothing left to end it.
    if (auto earlier = sessions_.load(baseUrl.text(), scope);
        earlier && session::signOutIssuedSession(client_, baseUrl, earlier->toAuthTokenResponse())) {
        // Reached only when the sign-out returned true; otherwise the stored session stays, so
        // that it can still be ended later.
        sessions_.clearIfStill(baseUrl.text(), scope, *earlier);
    }
    // The first token yields only a user id, while the login needs a name, so a blank username is
    // asked for here.
    const std::string freshUsername =
        util::isBlank(username) ? prompt_.readUsername() : std::string(username);
    const auto fresh = console::CliUx::withSpinner("Signing in with the new password", [&] {
        return client_.login(baseUrl, freshUsername, newPassword);
    });
    if (!fresh) {
        throw util::StateError("The server answered the fresh login without tokens.");
    }
    // These tokens are not returned, so the session is signed out before the stop. Otherwise it
    // would stay live on the server with nobody holding it.
    if (fresh->passwordChangeRequired) {
        session::signOutIssuedSession(client_, baseUrl, *fresh);
        stop(
            "The server still requires an initial password change. No session was saved; please contact an "
            "administrator.");
    }
    return *fresh;
}

}  // namespace keldrow::cli::auth
