#include "cli/session/CommandSessionService.h"

#include "cli/session/SessionRecoveryRequiredException.h"
#include "client/KeldrowHttpException.h"
#include "util/Errors.h"
#include "util/Log.h"

namespace keldrow::cli::session {

using model::StoredTokenSession;

namespace {

constexpr int unauthorized = 401;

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
    if (stored.passwordChangeRequired()) {
        throw SessionRecoveryRequiredException(
            "Initial password change is required before ordinary commands. Please run 'keldrow auth "
            "password'.");
    }
    const StoredTokenSession inUse =
        ensureLocallyValidSession(baseUrl, *scope, stored, clock_.now().epochSecond());
    try {
        operation(inUse);
        return;
    } catch (const client::KeldrowHttpException& refusal) {
        if (refusal.statusCode() != unauthorized) {
            log->info("session flow operation failed without refresh retry: status={}", refusal.statusCode());
            throw;
        }
        log->info("session flow operation returned 401, attempting refresh-and-retry");
    }
    // A token the server refused is renewed even when it was renewed just now.
    const StoredTokenSession renewed =
        refreshSessionOrThrow(baseUrl, *scope, inUse, clock_.now().epochSecond());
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
    if (session.isAccessTokenExpired(now)) {
        log->info("session flow detected expired access token, refreshing before operation");
        return refreshSessionOrThrow(baseUrl, scope, session, now);
    }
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
    if (session.isRefreshTokenExpired(now)) {
        log->info("session flow refresh denied locally: refresh token expired");
        throw SessionRecoveryRequiredException(
            "Stored refresh token has expired. Please run 'keldrow auth device' or 'keldrow auth password' "
            "again.");
    }
    log->debug("session flow refresh call started");
    std::optional<client::AuthTokenResponse> response;
    try {
        response = client_.refresh(baseUrl, session.refreshToken().value_or(util::SecretString()));
    } catch (const client::KeldrowHttpException& refusal) {
        if (refusal.statusCode() == unauthorized) {
            // A parallel run may have renewed or replaced the session meanwhile.
            if (auto current = storedInstead(baseUrl, scope, session)) {
                return std::move(*current);
            }
            log->info("session flow refresh denied by server: status=401");
            throw SessionRecoveryRequiredException(
                "Stored session is invalid or revoked. Please run 'keldrow auth device' or 'keldrow auth "
                "password' again.",
                std::current_exception());
        }
        log->info("session flow refresh failed: status={}", refusal.statusCode());
        throw;
    }
    log->debug("session flow refresh call succeeded");
    if (!store_.saveIfStill(baseUrl.text(), scope, session, response)) {
        // Signed out or replaced while the answer was on its way: the renewed
        // session is not kept, so it is signed out too rather than left live.
        // A server that keeps the refresh token answered with the same server
        // session, which the store kept or already signed out: signing it out
        // would end the session another run stored.
        if (!response->refreshToken || response->refreshToken != session.refreshToken()) {
            signOutQuietly(baseUrl, *response);
        }
        if (auto current = storedInstead(baseUrl, scope, session)) {
            return std::move(*current);
        }
        log->info("session flow refresh discarded: the session was signed out meanwhile");
        throw SessionRecoveryRequiredException(
            "The session was signed out while this command renewed it. Please run 'keldrow auth device' or "
            "'keldrow auth password' again.");
    }
    auto reloaded = store_.load(baseUrl.text(), scope);
    if (!reloaded) {
        throw util::StateError("Token refresh succeeded but persisted session could not be reloaded");
    }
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

std::optional<StoredTokenSession> CommandSessionService::storedInstead(const client::BaseUrl& baseUrl,
                                                                       const Scope& scope,
                                                                       const StoredTokenSession& refreshed) {
    auto current = store_.load(baseUrl.text(), scope);
    if (!current || *current == refreshed || current->passwordChangeRequired() ||
        current->isAccessTokenExpired(clock_.now().epochSecond()) ||
        !validator_.validate(baseUrl.text(), current->accessToken()).valid) {
        return std::nullopt;
    }
    sessionLog()->info("session flow uses the session another run stored meanwhile");
    return current;
}

void CommandSessionService::signOutQuietly(const client::BaseUrl& baseUrl,
                                           const client::AuthTokenResponse& tokens) const noexcept {
    try {
        client_.logout(baseUrl, tokens.accessToken ? tokens.accessToken->reveal() : std::string(),
                       tokens.refreshToken.value_or(util::SecretString()));
    } catch (...) {
        try {
            util::logFailure(*sessionLog(), spdlog::level::warn,
                             "session flow could not sign out a discarded session", std::current_exception());
        } catch (...) {
        }
    }
}

}  // namespace keldrow::cli::session
