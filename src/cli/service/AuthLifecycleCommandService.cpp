/*
 * Signs out one session or all stored ones, first at the server and then in the local session
 * file. Each path remembers the session it really used and hands it to clearIfStill, so that a
 * different session stored meanwhile is left alone. Failures of single steps are held back until
 * the remaining steps have run, then reported together with what was and was not done. Running out
 * of memory is the exception: std::bad_alloc leaves at once from each of these steps.
 */
#include "cli/service/AuthLifecycleCommandService.h"

#include <exception>
#include <filesystem>
#include <new>

#include "cli/failure/CliUserMessageException.h"
#include "cli/session/SessionRecoveryRequiredException.h"
#include "client/KeldrowUnavailableException.h"
#include "util/Errors.h"
#include "util/Log.h"

namespace keldrow::cli::service {

namespace {

// The logger is created on the first call and kept until the program ends, so the returned
// reference stays valid.
spdlog::logger& log() {
    static const auto logger = util::logger("keldrow.cli.service.AuthLifecycleCommandService");
    return *logger;
}

std::string revealed(const std::optional<util::SecretString>& secret) {
    return secret ? secret->reveal() : std::string();
}

// Whether the failure of a sign-out leaves nothing live to revoke.
bool sessionEnded(const std::exception_ptr& failure) {
    return util::failureIs<session::SessionRecoveryRequiredException>(
        failure, [](const auto& recovery) { return recovery.sessionEnded(); });
}

// Whether a sign-out that failed may still have reached its server whole.
bool mayHaveArrived(const std::exception_ptr& failure) {
    return util::failureIs<client::KeldrowUnavailableException>(
        failure, [](const auto& unavailable) { return unavailable.mayHaveArrived(); });
}

// The files a failed removal left holding tokens: those it names, else the session file.
std::string stayedText(std::exception_ptr failure, const std::filesystem::path& sessionFile) {
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const session::TokenFilesStayed& stayed) {
        for (const auto& path : stayed.stayed()) {
            text += (text.empty() ? "" : ", ") + std::filesystem::absolute(path).string();
        }
    } catch (...) {
    }
    // The text is empty when the failure is of another type or names no path; the session file is
    // reported then.
    return text.empty() ? std::filesystem::absolute(sessionFile).string() : text;
}

}  // namespace

void AuthLifecycleCommandService::logout(const client::BaseUrl& baseUrl, const Scope& scope) {
    // Only the session this run signs out leaves the file: one that a parallel
    // sign-in stored meanwhile stays, since the server never revoked it.
    std::optional<model::StoredTokenSession> signedOut = store_.load(baseUrl.text(), scope);
    std::exception_ptr revocationFailure;
    bool revoked = false;
    try {
        sessions_.executeWithValidSession(baseUrl, scope, [&](const model::StoredTokenSession& session) {
            // The session handed in may differ from the one loaded above, and the file is compared
            // with this one later. It is noted before the client call so that it is known even if
            // that call throws.
            signedOut = session;
            client_.logout(baseUrl, revealed(session.accessToken()),
                           session.refreshToken().value_or(util::SecretString()));
            // Reached only when the client call returned normally. It stays true even if something
            // after the callback throws.
            revoked = true;
        });
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        revocationFailure = std::current_exception();
    }
    // The local copy goes even when the revocation failed, so the user is signed out on this
    // machine in either case. With nothing loaded and the callback never run, there is nothing to
    // remove.
    if (signedOut) {
        try {
            store_.clearIfStill(baseUrl.text(), scope, *signedOut);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // Without a confirmed revocation the removal failure goes out unchanged, in place of
            // the revocation failure. After one, it is wrapped so that the user learns the server
            // side is done and which files still hold tokens.
            if (!revoked) {
                throw;
            }
            throw failure::CliUserMessageException(
                "The server ended the session, but its local copy could not be removed: " +
                    stayedText(std::current_exception(), store_.path()) + ".",
                failure::CliFailureReason::FILESYSTEM, std::current_exception());
        }
    }
    // Thrown last, so the caller sees an error although the local copy has been removed.
    if (revocationFailure) {
        std::rethrow_exception(revocationFailure);
    }
}

std::optional<model::StoredTokenSession> AuthLifecycleCommandService::revokeAllAtScope(
    const client::BaseUrl& baseUrl, const Scope& scope) {
    // Stays empty if the callback never runs; if it runs more than once, the last session counts.
    // On a failure nothing is returned, and the caller falls back on the session it already had.
    std::optional<model::StoredTokenSession> used;
    sessions_.executeWithValidSession(baseUrl, scope, [&](const model::StoredTokenSession& session) {
        used = session;
        client_.logoutAll(baseUrl, revealed(session.accessToken()));
    });
    return used;
}

void AuthLifecycleCommandService::logoutAll(const client::BaseUrl& baseUrl, const Scope& scope) {
    session::TokenSessionStore::Sessions stored;
    try {
        stored = store_.loadAll();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // What it held cannot be known, nor revoked: it goes, and the user is told.
        const std::exception_ptr unreadable = std::current_exception();
        // Deletion comes before the message, so "it was deleted" is said only when clearAll
        // returned. If clearAll throws, its own failure goes out instead.
        store_.clearAll();
        throw failure::CliUserMessageException(
            "The session file " + std::filesystem::absolute(store_.path()).string() +
                " could not be read, so it was deleted. A session it held may still be live on its server "
                "until it expires.",
            failure::CliFailureReason::FILESYSTEM, unreadable);
    }
    // The given server and scope matter only here; with sessions stored, each key supplies its
    // own. The returned session is dropped because the file held nothing to remove.
    if (stored.empty()) {
        revokeAllAtScope(baseUrl, scope);
        return;
    }
    // Each key leaves the file only once its server revoked it (or no longer
    // holds it), and only while it holds the session revoked: one stored
    // meanwhile stays. What was not revoked stays too, named.
    std::exception_ptr firstFailure;
    std::vector<std::string> notRevoked;
    std::vector<std::string> notRemoved;
    std::size_t ended = 0;
    // The loop walks the sessions loaded above, so removing entries from the file along the way
    // changes neither the walk nor the total in the final message.
    for (const auto& [key, session] : stored) {
        const std::string origin = key.origin().toString();
        const std::string named =
            origin + " (team " + key.scope().team() + ", environment " + key.scope().environment() + ")";
        // Starts as the stored session, so that there is something to compare with the file when
        // the sign-out throws because the session had already ended.
        std::optional<model::StoredTokenSession> used = session;
        try {
            used = revokeAllAtScope(origin, key.scope());
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            util::logFailure(log(), spdlog::level::warn,
                             fmt::format("all-session logout failed: origin={} team={} environment={}",
                                         origin, key.scope().team(), key.scope().environment()),
                             std::current_exception());
            // Only the first failure becomes the cause of the final exception; the others can be
            // found in the log.
            if (!firstFailure) {
                firstFailure = std::current_exception();
            }
            // A session that had already ended falls through to the count and the removal below,
            // like one revoked just now. Any other failure skips both.
            if (!sessionEnded(std::current_exception())) {
                // Kept, since it may be live still; but the user learns that it may not be.
                notRevoked.push_back(mayHaveArrived(std::current_exception())
                                         ? named +
                                               ", although no whole answer arrived from the backend after "
                                               "the request was sent, so the server may have carried out "
                                               "the sign-out"
                                         : named);
                continue;
            }
        }
        // Counted before the removal, since the number speaks of the servers. With three stored
        // sessions, one not revoked and one revoked but not removable, the message says "2 of 3"
        // and names one session in each list.
        ++ended;
        try {
            // Empty when the sign-out returned without using a session; the file is then left as
            // it is.
            if (used) {
                store_.clearIfStill(origin, key.scope(), *used);
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            util::logFailure(
                log(), spdlog::level::warn,
                fmt::format("all-session logout could not remove the local session: origin={}", origin),
                std::current_exception());
            notRemoved.push_back(named);
            if (!firstFailure) {
                firstFailure = std::current_exception();
            }
        }
    }
    if (notRevoked.empty() && notRemoved.empty()) {
        // Every session ended and went; a failure still says why one had ended already.
        if (firstFailure) {
            std::rethrow_exception(firstFailure);
        }
        return;
    }
    // Joined with semicolons because each name has a comma of its own between team and
    // environment.
    const auto joined = [](const std::vector<std::string>& names) {
        std::string text;
        for (const auto& name : names) {
            text += (text.empty() ? "" : "; ") + name;
        }
        return text;
    };
    std::string message = std::to_string(ended) + " of " + std::to_string(stored.size()) +
                          " stored sessions ended on their servers.";
    if (!notRevoked.empty()) {
        message += " Not revoked, so kept stored: " + joined(notRevoked) + ".";
    }
    if (!notRemoved.empty()) {
        message += " Ended, but the local copy could not be removed from " +
                   std::filesystem::absolute(store_.path()).string() + ": " + joined(notRemoved) + ".";
    }
    // Reason and next step look at different lists. When both hold names, the reason is
    // BACKEND_REJECTED, while the advice is about the session file.
    throw failure::CliUserMessageException(
        message,
        notRevoked.empty() ? failure::CliFailureReason::FILESYSTEM
                           : failure::CliFailureReason::BACKEND_REJECTED,
        std::string(notRemoved.empty() ? "Run 'keldrow auth logout-all' again once those "
                                         "servers answer."
                                       : "Run 'keldrow auth logout-all' again once the "
                                         "session file can be written."),
        firstFailure);
}

}  // namespace keldrow::cli::service
