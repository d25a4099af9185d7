/*
 * Settles what happens to tokens the server has just issued: they are either stored or signed out
 * while interrupts are deferred. `keepIssuedSession` runs the caller's `store` and falls back to
 * `signOutIssuedSession` when it declines or fails. The sign-out reports its outcome as a bool,
 * which picks the wording of the exception raised after a failed store.
 */
#include "cli/session/IssuedSession.h"

#include <new>

#include "cli/failure/CliUserMessageException.h"
#include "util/InterruptCleanup.h"
#include "util/Log.h"

namespace keldrow::cli::session {

bool keepIssuedSession(const client::KeldrowClient& client, const client::BaseUrl& baseUrl,
                       const client::AuthTokenResponse& tokens, bool sameServerSession,
                       const std::function<bool()>& store, const IssuedSessionWording& wording) {
    // The session exists only here until stored or signed out: an interrupt
    // waits for either.
    const auto window = util::InterruptCleanup::defer();
    try {
        if (store()) {
            return true;
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // The sign-out request is sent from inside this expression, and not at all when
        // `sameServerSession` is true, because the conditional stops at its first match.
        const std::string& message = sameServerSession                        ? wording.serverKept
                                     : signOutIssuedSession(client, baseUrl, tokens) ? wording.signedOut
                                                                              : wording.leftLive;
        throw failure::CliUserMessageException(message, failure::CliFailureReason::FILESYSTEM, failure);
    }
    if (!sameServerSession) {
        signOutIssuedSession(client, baseUrl, tokens);
    }
    return false;
}

bool signOutIssuedSession(const client::KeldrowClient& client, const client::BaseUrl& baseUrl,
                          const client::AuthTokenResponse& tokens) noexcept {
    try {
        // A missing token goes out as an empty value, so the request is made even when the
        // response carried just one of the two.
        client.logout(baseUrl, tokens.accessToken ? tokens.accessToken->reveal() : std::string(),
                      tokens.refreshToken.value_or(util::SecretString()));
        return true;
    } catch (...) {
        // The function is noexcept, so an exception escaping from the logging would end the
        // process.
        try {
            util::logFailure(*util::logger("keldrow.cli.session.IssuedSession"), spdlog::level::warn,
                             "could not sign out a session this run does not keep", std::current_exception());
        } catch (...) {
        }
        return false;
    }
}

}  // namespace keldrow::cli::session
