/*
 * Takes a sign-in from issued tokens to a stored session. The verifier values are fetched,
 * accepted by the user and checked for form; then the key material and the session are written, in
 * that order. If confirmation or storing fails, the new session is signed out on the server, and a
 * session that the new one replaced is signed out last. A separate check lets a command find out
 * that the session store is unusable before it asks for tokens. The account lookup only displays,
 * and its failures end in a warning.
 */
#include "cli/auth/SignInEnrolment.h"

#include <new>

#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/session/IssuedSession.h"
#include "client/KeldrowHttpException.h"
#include "client/tls/origin/TlsOrigin.h"
#include "util/Log.h"

namespace keldrow::cli::auth {

namespace {

[[noreturn]] void stop(const std::string& message, std::exception_ptr cause = nullptr) {
    throw failure::CliUserMessageException(message, failure::CliFailureReason::USER_INPUT, cause);
}

}  // namespace

client::JwtVerifierPublicKeyResponse SignInEnrolment::fetchVerifierMetadata(const client::BaseUrl& baseUrl,
                                                                            Wording wording) const {
    // Becomes the subject of a sentence in the messages: passwordWording gives "Login stopped."
    // and deviceWording gives "Initialization stopped."
    const std::string stopped(wording.stoppedStep);
    const std::string invalid = "Fetched JWT verifier public key is invalid. " + stopped +
                                " stopped. Please check server key endpoint payload.";
    std::optional<client::JwtVerifierPublicKeyResponse> verifier;
    try {
        verifier = client_.fetchJwtVerifierPublicKey(baseUrl);
    } catch (const client::KeldrowHttpException& refused) {
        stop("Unable to fetch JWT verifier public key from server (status " +
                 std::to_string(refused.statusCode()) + "). " + stopped +
                 " stopped. Please check server JWT key configuration and retry.",
             std::current_exception());
    } catch (const client::KeldrowClientException&) {
        throw;  // unreachable server, undecodable body: reported as they are
    } catch (const util::StateError&) {
        // Shares its text with the null answer below, but carries the caught exception as its
        // cause.
        stop(invalid, std::current_exception());
    }
    if (!verifier) {
        // The JSON literal null: nothing to show the user or to store.
        stop(invalid);
    }
    return *verifier;
}

// Clean-up has two phases. Until the values are checked, the handler in this method signs the new
// session out; from then on keepIssuedSession is in charge and is given the messages for a
// sign-out that worked and for one that failed.
void SignInEnrolment::confirmAndStore(const client::BaseUrl& baseUrl,
                                      const cert::api::contract::scope::PkiScope& scope,
                                      const client::JwtVerifierPublicKeyResponse& verifier,
                                      const client::AuthTokenResponse& tokens) {
    try {
        if (!confirmation_.confirm(baseUrl.text(), verifier)) {
            stop("Authentication cancelled. No local authentication state was stored.");
        }
        // Refused material is the server's fault, not the store's: judged first.
        session::CliJwtVerifierPublicKeyStore::normalizePem(verifier.publicKeyPem);
        // These calls are made for the exception they throw on unusable values, and no result is
        // used. Inside this try block the error keeps its own wording and is not reported as a
        // failure to store.
        session::CliJwtVerifierPublicKeyStore::normalizeIssuer(verifier.issuer);
        session::CliJwtVerifierPublicKeyStore::normalizeAudience(verifier.audience);
    } catch (...) {
        // Also runs when the user declines, since that stop is thrown inside the same block.
        // abandon is noexcept, so the exception being handled survives to the rethrow.
        abandon(baseUrl, tokens);
        throw;
    }
    // Filled inside the lambda and read after keepIssuedSession returns; it stays empty when the
    // save replaced nothing.
    std::optional<model::StoredTokenSession> replaced;
    session::keepIssuedSession(
        client_, baseUrl, tokens, false,
        [&] {
            // The key material goes first: if writing it throws, the save below is not reached,
            // and no session is stored without the values needed to verify its tokens.
            saveVerifierMetadata(baseUrl, verifier);
            replaced = sessions_.save(baseUrl.text(), scope, tokens);
            return true;
        },
        {"The server issued a session, but this run could not store it, so it was signed out again. No "
         "session was saved.",
         "The server issued a session, but this run could not store it and signing it out again failed: it "
         "stays valid on the server until it expires. No session was saved.",
         ""});
    // The session stored before under this key is ended rather than dropped live.
    if (replaced) {
        // Runs only after the new session is stored, so a failed store does not cost the user the
        // earlier one. The result is ignored because the sign-in has already succeeded.
        session::signOutIssuedSession(client_, baseUrl, replaced->toAuthTokenResponse());
    }
}

// The result is dropped, because the sign-in is already stopping for another reason. Being
// noexcept, it would terminate the process if an exception escaped the sign-out.
void SignInEnrolment::abandon(const client::BaseUrl& baseUrl, const client::AuthTokenResponse& tokens) const noexcept {
    session::signOutIssuedSession(client_, baseUrl, tokens);
}

void SignInEnrolment::checkSessionStorable() const {
    try {
        sessions_.checkChangeable();
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the store, so it is passed on without the
        // FILESYSTEM message.
        throw;
    } catch (const std::exception&) {
        throw failure::CliUserMessageException(
            "Sessions cannot be stored at " + std::filesystem::absolute(sessions_.path()).string() +
                ". No sign-in was started and no session was saved.",
            failure::CliFailureReason::FILESYSTEM, std::current_exception());
    }
}

void SignInEnrolment::saveVerifierMetadata(const client::BaseUrl& baseUrl,
                                           const client::JwtVerifierPublicKeyResponse& verifier) const {
    // The key file is chosen by the normalized origin, whereas the session is saved under the text
    // of the base URL.
    const auto origin = client::tls::origin::TlsOrigin::normalize(baseUrl.text());
    keys_.save(session::CliJwtVerifierPublicKeyStore::pathFor(keyDirectory_, origin), verifier.publicKeyPem,
               verifier.issuer, verifier.audience);
}

void SignInEnrolment::printSignedInUser(const client::BaseUrl& baseUrl,
                                        const std::optional<util::SecretString>& accessToken,
                                        spdlog::logger& log) const noexcept {
    try {
        // Asked before the heading is printed, so a failed request shows just the warning. An
        // absent token is sent as an empty string.
        const auto user = client_.currentUser(baseUrl, accessToken ? accessToken->reveal() : std::string());
        console::processConsole().write(console::CliStream::OUT, "\n");
        console::CliUx::section("\U0001F464 Signed in as");
        if (!user) {
            throw util::StateError("The server named no account.");
        }
        console::CliUx::row("username", user->username);
        console::CliUx::row("displayName", user->displayName);
        console::CliUx::row("check", "Not your account? Run 'keldrow auth logout' and start again");
    } catch (...) {
        // The method is noexcept, so an exception from the logging or the warning would terminate
        // the process. The inner block drops it.
        try {
            util::logFailure(log, spdlog::level::debug, "Signed-in account lookup failed",
                             std::current_exception());
            console::CliUx::warn(
                "Signed in, but the account name could not be read. Run 'keldrow me' to check it.");
        } catch (...) {
        }
    }
}

}  // namespace keldrow::cli::auth
