#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/model/StoredTokenSession.h"
#include "cli/session/AccessTokenValidator.h"
#include "cli/session/TokenSessionStore.h"
#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"
#include "util/Clock.h"

namespace keldrow::cli::session {

// Runs one server operation of a command with a usable access token for a base
// URL and scope: loads the stored session, refuses one that exists only for a
// password change, renews it first when its access token is expired or fails
// local verification, runs the operation, and after an HTTP 401 renews once
// and runs it once more. It never signs in: when no usable session can be had
// it fails with SessionRecoveryRequiredException. Other failures of the
// operation, the client and the store pass unchanged.
//
//     auto me = sessions.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
//         return client.currentUser(baseUrl, token);
//     });
class CommandSessionService {
  public:
    using Scope = cert::api::contract::scope::PkiScope;
    using SessionOperation = std::function<void(const model::StoredTokenSession&)>;

    CommandSessionService(TokenSessionStore& store, const client::KeldrowClient& client,
                          const AccessTokenValidator& validator, const util::Clock& clock);
    virtual ~CommandSessionService() = default;

    // The operation receives the access token of a session that passed local
    // verification (the renewed one after a renewal); it runs at most twice.
    // Its result is returned unchanged; it may return nothing.
    template <class Operation>
    auto executeWithValidAccessToken(const client::BaseUrl& baseUrl, const std::optional<Scope>& scope,
                                     Operation&& operation) {
        return executeWithValidSession(
            baseUrl, scope, [&](const model::StoredTokenSession& session) -> decltype(auto) {
                return std::invoke(
                    operation,
                    std::string_view(session.accessToken() ? session.accessToken()->reveal() : ""));
            });
    }

    // The same with the whole session, for the callers that also send the
    // refresh token (sign-out).
    template <class Operation>
    auto executeWithValidSession(const client::BaseUrl& baseUrl, const std::optional<Scope>& scope,
                                 Operation&& operation) {
        using Result =
            std::remove_cvref_t<std::invoke_result_t<Operation&, const model::StoredTokenSession&>>;
        if constexpr (std::is_void_v<Result>) {
            runWithValidSession(baseUrl, scope, [&](const model::StoredTokenSession& session) {
                std::invoke(operation, session);
            });
        } else {
            std::optional<Result> result;
            runWithValidSession(baseUrl, scope, [&](const model::StoredTokenSession& session) {
                result.emplace(std::invoke(operation, session));
            });
            return std::move(*result);
        }
    }

    // The flow behind both, with the operation type-erased.
    virtual void runWithValidSession(const client::BaseUrl& baseUrl, const std::optional<Scope>& scope,
                                     const SessionOperation& operation);

  private:
    model::StoredTokenSession loadRequiredSession(const client::BaseUrl& baseUrl, const Scope& scope) const;
    model::StoredTokenSession ensureLocallyValidSession(const client::BaseUrl& baseUrl, const Scope& scope,
                                                        const model::StoredTokenSession& session,
                                                        std::int64_t now);
    model::StoredTokenSession refreshSessionOrThrow(const client::BaseUrl& baseUrl, const Scope& scope,
                                                    const model::StoredTokenSession& session,
                                                    std::int64_t now);

    // The usable session another run stored in place of `refreshed`, the one
    // this run set out to renew, if any.
    std::optional<model::StoredTokenSession> storedInstead(const client::BaseUrl& baseUrl, const Scope& scope,
                                                           const model::StoredTokenSession& refreshed);
    // Neither for a password change only nor expired, and verified locally.
    bool usable(const client::BaseUrl& baseUrl, const model::StoredTokenSession& session) const;

    TokenSessionStore& store_;
    const client::KeldrowClient& client_;
    const AccessTokenValidator& validator_;
    const util::Clock& clock_;
};

}  // namespace keldrow::cli::session
