/*
 * Runs a command's server operation with a stored session, renewing that session when it is
 * expired, denied locally or refused by the server. runWithValidSession loads the session, lets
 * ensureLocallyValidSession accept or renew it, and calls the operation; a 401 leads to one
 * renewal and one more call. Both renewals go through refreshSessionOrThrow, which works under the
 * store's renewal lock and compares the stored session with the one its caller held. That
 * comparison keeps runs that share a store from spending the same refresh token twice.
 */
#include "cli/session/CommandSessionService.h"

#include <filesystem>

#include "cli/failure/CliUserMessageException.h"
#include "cli/session/IssuedSession.h"
#include "cli/session/SessionRecoveryRequiredException.h"
#include "client/KeldrowHttpException.h"
#include "util/Errors.h"
#include "util/Log.h"

namespace keldrow::cli::session {

using model::StoredTokenSession;

namespace {

constexpr int unauthorized = 401;

SessionRecoveryRequiredException passwordChangeRequired() {
    return SessionRecoveryRequiredException(
        "Initial password change is required before ordinary commands. Please run 'keldrow auth password'.");
}

// Used at two points of a renewal: when the session is gone once the lock is held, and when the
// server's answer could not replace it and no usable session is stored instead.
SessionRecoveryRequiredException signedOutMeanwhile() {
    return SessionRecoveryRequiredException(
        "The session was signed out while this command renewed it. Please run 'keldrow auth device' or "
        "'keldrow auth password' again.");
}

std::shared_ptr<spdlog::logger> sessionLog() {
    return util::logger("keldrow.cli.session.CommandSessionService");
}

}  // namespace

CommandSessionService::CommandSessionService(TokenSessionStore& store, const client::KeldrowClient& client,
                                             const AccessTokenValidator& validator, const util::Clock& clock)
    : store_(store), client_(client), validator_(validator), clock_(clock) {}

void CommandSessionService::runWithValidSession(const client::BaseUrl& baseUrl,
                                                const std::optional<Scope>& scope,
                                                const SessionOperation& operation) {
    if (!scope) {
        throw util::StateError("A session scope is required to run a server operation");
    }
    const auto log = sessionLog();
    log->debug("session flow start: baseUrl={} team={} environment={}", baseUrl.text(), scope->team(),
               scope->environment());
    const StoredTokenSession stored = loadRequiredSession(baseUrl, *scope);
    // Checked before any validation or renewal, so a session awaiting its password change causes
    // no server call here.
    if (stored.passwordChangeRequired()) {
        throw passwordChangeRequired();
    }
    const StoredTokenSession inUse =
        ensureLocallyValidSession(baseUrl, *scope, stored, clock_.now().epochSecond());
    try {
        // The operation may run twice. A 401 from any request inside it restarts it from the
        // beginning, so whatever it did before the refusal is done again.
        operation(inUse);
        return;
    } catch (const client::KeldrowHttpException& refusal) {
        // Only 401 suggests that a new token could help. Other statuses, such as 403 or 500, reach
        // the caller unchanged.
        if (refusal.statusCode() != unauthorized) {
            log->info("session flow operation failed without refresh retry: status={}", refusal.statusCode());
            throw;
        }
        log->info("session flow operation returned 401, attempting refresh-and-retry");
    }
    // A token the server refused is renewed even when it was renewed just now.
    const StoredTokenSession renewed =
        refreshSessionOrThrow(baseUrl, *scope, inUse, clock_.now().epochSecond());
    // Outside the try block on purpose of the flow: a second 401 goes straight to the caller, so
    // there is no renewal loop.
    operation(renewed);
}

StoredTokenSession CommandSessionService::loadRequiredSession(const client::BaseUrl& baseUrl,
                                                              const Scope& scope) const {
    auto session = store_.load(baseUrl.text(), scope);
    if (!session) {
        throw SessionRecoveryRequiredException(
            "No stored session found. Please run 'keldrow auth device' or 'keldrow auth password' first.");
    }
    return std::move(*session);
}

StoredTokenSession CommandSessionService::ensureLocallyValidSession(const client::BaseUrl& baseUrl,
                                                                    const Scope& scope,
                                                                    const StoredTokenSession& session,
                                                                    std::int64_t now) {
    const auto log = sessionLog();
    // An expired token is renewed without asking the validator. A token that has not expired must
    // still pass it below.
    if (session.isAccessTokenExpired(now)) {
        log->info("session flow detected expired access token, refreshing before operation");
        return refreshSessionOrThrow(baseUrl, scope, session, now);
    }
    // Every denial leads to a renewal, and its reason is only logged. If the cause lies elsewhere,
    // such as a stored key that does not match the server's, the check at the end of
    // refreshSessionOrThrow meets it again and throws instead of renewing once more.
    const auto result = validator_.validate(baseUrl.text(), session.accessToken());
    if (result.valid) {
        log->debug("session flow local access token validation accepted");
        return session;
    }
    log->info("session flow local access token validation denied: reason={}", result.reasonCode);
    return refreshSessionOrThrow(baseUrl, scope, session, now);
}

StoredTokenSession CommandSessionService::refreshSessionOrThrow(const client::BaseUrl& baseUrl,
                                                                const Scope& scope,
                                                                const StoredTokenSession& session,
                                                                std::int64_t now) {
    const auto log = sessionLog();
    const std::string path = std::filesystem::absolute(store_.path()).string();
    // The server rotates the refresh token: a second renewal of the same
    // session would be refused, so renewals wait for the one in flight and
    // then start from what it stored.
    std::optional<util::FileLock> renewal;
    try {
        renewal.emplace(store_.lockForRenewal());
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so without this earlier handler running out of
        // memory would be reported as a storage problem.
        throw;
    } catch (const std::exception&) {
        // Nothing has been sent to the server yet, which is why the message can say that the
        // session stays as it was.
        throw failure::CliUserMessageException("The stored session needs renewing, but sessions cannot be stored at " +
                                                   path + ". It was not renewed and stays as it was.",
                                               failure::CliFailureReason::FILESYSTEM, std::current_exception());
    }
    // Loaded again under the lock, because the caller's copy may have been replaced while this run
    // waited.
    std::optional<StoredTokenSession> renewing = store_.load(baseUrl.text(), scope);
    if (!renewing) {
        throw signedOutMeanwhile();
    }
    // Suppose two runs both hold session A. The first renews it to B and releases the lock; the
    // second then loads B, sees that it differs from A and uses it without a server call. If the
    // stored session still equals A, it is renewed even when it looks valid locally, since the
    // server may have refused it.
    if (*renewing != session) {
        if (usable(baseUrl, *renewing)) {
            sessionLog()->info("session flow uses the session another run stored meanwhile");
            return std::move(*renewing);
        }
        // usable is also false for a pending password change, which a renewal is not meant to
        // settle. A session that merely has an expired or denied access token goes on to be
        // renewed, with its own refresh token rather than the caller's.
        if (renewing->passwordChangeRequired()) {
            throw passwordChangeRequired();
        }
    }
    // Saves a server call for a refresh token already known to be expired.
    if (renewing->isRefreshTokenExpired(now)) {
        log->info("session flow refresh denied locally: refresh token expired");
        throw SessionRecoveryRequiredException(
            "Stored refresh token has expired. Please run 'keldrow auth device' or 'keldrow auth password' "
            "again.",
            nullptr, true);
    }
    // Made before the call: once the answer is in, the window until it is
    // stored holds nothing but the store.
    const IssuedSessionWording wording{
        "The server renewed the session, but this run could not store the renewed session at " + path +
            ", so it was signed out again. Please run 'keldrow auth device' or 'keldrow auth password' again.",
        "The server renewed the session, but this run could not store the renewed session at " + path +
            ", and signing it out again failed: it stays valid on the server until it expires. Please run "
            "'keldrow auth device' or 'keldrow auth password' again.",
        "The server renewed the access token, but this run could not store it at " + path +
            ". The stored session stays as it was.",
    };
    log->debug("session flow refresh call started");
    std::optional<client::AuthTokenResponse> response;
    try {
        response = client_.refresh(baseUrl, renewing->refreshToken().value_or(util::SecretString()));
    } catch (const client::KeldrowHttpException& refusal) {
        // A 401 here concerns the refresh token, not the access token, so it ends in a new sign-in
        // unless another run has stored a usable session.
        if (refusal.statusCode() == unauthorized) {
            // A run that renews without waiting may have renewed or replaced it meanwhile.
            if (auto current = storedInstead(baseUrl, scope, *renewing)) {
                return std::move(*current);
            }
            log->info("session flow refresh denied by server: status=401");
            throw SessionRecoveryRequiredException(
                "Stored session is invalid or revoked. Please run 'keldrow auth device' or 'keldrow auth "
                "password' again.",
                std::current_exception(), true);
        }
        // Any other refusal passes through unchanged. Nothing has been written to the store by
        // this point, so a later command can try the renewal again.
        log->info("session flow refresh failed: status={}", refusal.statusCode());
        throw;
    }
    if (!response) {
        throw util::StateError("The server answered the refresh without tokens.");
    }
    // A server that keeps the refresh token answered with the same server
    // session, which stays stored (or signed out) as it is: signing it out
    // would end the session another copy holds.
    const bool sameServerSession = response->refreshToken && response->refreshToken == renewing->refreshToken();
    // Signed out or replaced while the answer was on its way: the renewed
    // session is not kept, and so is signed out too rather than left live.
    if (!keepIssuedSession(client_, baseUrl, *response, sameServerSession,
                           [&] { return store_.saveIfStill(baseUrl.text(), scope, *renewing, response); },
                           wording)) {
        // The answer did not replace the stored session. A usable session found in its place
        // serves the command just as well; otherwise the session counts as signed out.
        if (auto current = storedInstead(baseUrl, scope, *renewing)) {
            return std::move(*current);
        }
        log->info("session flow refresh discarded: the session was signed out meanwhile");
        throw signedOutMeanwhile();
    }
    log->debug("session flow refresh call succeeded");
    // Released before the reload and the validation, so that waiting runs need not wait for these
    // too. On the earlier exits the optional's destructor releases it.
    renewal.reset();
    // The session returned is the one the store holds, not one built from the answer. With the
    // lock released, it may already be a newer one from another run.
    auto reloaded = store_.load(baseUrl.text(), scope);
    if (!reloaded) {
        throw util::StateError("Token refresh succeeded but persisted session could not be reloaded");
    }
    // The renewed token gets one check and no further renewal, which bounds the work when the
    // validator keeps denying.
    const auto result = validator_.validate(baseUrl.text(), reloaded->accessToken());
    if (!result.valid) {
        log->info("session flow refreshed access token validation denied: reason={}", result.reasonCode);
        throw SessionRecoveryRequiredException(
            "Refreshed access token failed local validation. Please run 'keldrow auth device' or 'keldrow "
            "auth "
            "password' again.");
    }
    log->debug("session flow refreshed access token validation accepted");
    return std::move(*reloaded);
}

// The validator runs only if the two cheaper checks pass. The clock is read anew because time may
// have passed in waiting for the lock or the server. The refresh token's expiry plays no part, so
// a usable session is not necessarily a renewable one.
bool CommandSessionService::usable(const client::BaseUrl& baseUrl, const StoredTokenSession& session) const {
    return !session.passwordChangeRequired() && !session.isAccessTokenExpired(clock_.now().epochSecond()) &&
           validator_.validate(baseUrl.text(), session.accessToken()).valid;
}

// Looks for a session that replaced the one a renewal started from. If that was B and the store
// now holds a usable C, C is returned; if it still holds B, nothing or an unusable session, the
// result is empty and the caller reports its failure.
std::optional<StoredTokenSession> CommandSessionService::storedInstead(const client::BaseUrl& baseUrl,
                                                                       const Scope& scope,
                                                                       const StoredTokenSession& refreshed) {
    auto current = store_.load(baseUrl.text(), scope);
    if (!current || *current == refreshed || !usable(baseUrl, *current)) {
        return std::nullopt;
    }
    sessionLog()->info("session flow uses the session another run stored meanwhile");
    return current;
}

}  // namespace keldrow::cli::session
