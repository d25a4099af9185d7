#include "cli/service/AuthLifecycleCommandService.h"

#include <exception>
#include <new>

#include "util/Log.h"

namespace keldrow::cli::service {

namespace {

spdlog::logger& log() {
    static const auto logger = util::logger("keldrow.cli.service.AuthLifecycleCommandService");
    return *logger;
}

std::string revealed(const std::optional<util::SecretString>& secret) {
    return secret ? secret->reveal() : std::string();
}

}  // namespace

void AuthLifecycleCommandService::logout(const client::BaseUrl& baseUrl, const Scope& scope) {
    // Only the session this run signs out leaves the file: one that a parallel
    // sign-in stored meanwhile stays, since the server never revoked it.
    std::optional<model::StoredTokenSession> signedOut = store_.load(baseUrl.text(), scope);
    std::exception_ptr revocationFailure;
    try {
        sessions_.executeWithValidSession(baseUrl, scope, [&](const model::StoredTokenSession& session) {
            signedOut = session;
            client_.logout(baseUrl, revealed(session.accessToken()),
                           session.refreshToken().value_or(util::SecretString()));
        });
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        revocationFailure = std::current_exception();
    }
    if (signedOut) {
        store_.clearIfStill(baseUrl.text(), scope, *signedOut);
    }
    if (revocationFailure) {
        std::rethrow_exception(revocationFailure);
    }
}

void AuthLifecycleCommandService::revokeAllAtScope(const client::BaseUrl& baseUrl, const Scope& scope) {
    sessions_.executeWithValidSession(baseUrl, scope, [&](const model::StoredTokenSession& session) {
        client_.logoutAll(baseUrl, revealed(session.accessToken()));
    });
}

void AuthLifecycleCommandService::logoutAll(const client::BaseUrl& baseUrl, const Scope& scope) {
    std::exception_ptr outerFailure;
    std::exception_ptr firstKeyFailure;
    try {
        const auto stored = store_.loadAll();
        if (stored.empty()) {
            revokeAllAtScope(baseUrl, scope);
        }
        for (const auto& [key, session] : stored) {
            const std::string origin = key.origin().toString();
            try {
                revokeAllAtScope(origin, key.scope());
            } catch (const std::bad_alloc&) {
                throw;
            } catch (...) {
                util::logFailure(log(), spdlog::level::warn,
                                 fmt::format("all-session logout failed: origin={} team={} environment={}",
                                             origin, key.scope().team(), key.scope().environment()),
                                 std::current_exception());
                if (!firstKeyFailure) {
                    firstKeyFailure = std::current_exception();
                }
            }
        }
    } catch (const std::bad_alloc&) {
        store_.clearAll();
        throw;
    } catch (...) {
        outerFailure = std::current_exception();
    }
    store_.clearAll();
    if (outerFailure) {
        std::rethrow_exception(outerFailure);
    }
    if (firstKeyFailure) {
        std::rethrow_exception(firstKeyFailure);
    }
}

}  // namespace keldrow::cli::service
