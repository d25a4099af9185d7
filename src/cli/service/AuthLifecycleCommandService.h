#pragma once

#include <string_view>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/session/CommandSessionService.h"
#include "cli/session/TokenSessionStore.h"
#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"

namespace keldrow::cli::service {

// Sign-out. `logout` revokes the session of one origin and scope and removes
// it whatever the server answers. `logoutAll` asks each stored session's own
// server to revoke all of the user's sessions and removes each one its server
// revoked or no longer holds; what it could not revoke stays stored, named in
// its failure. A session stored meanwhile by another run stays.
class AuthLifecycleCommandService {
  public:
    using Scope = cert::api::contract::scope::PkiScope;

    AuthLifecycleCommandService(session::CommandSessionService& sessions, const client::KeldrowClient& client,
                                session::TokenSessionStore& store)
        : sessions_(sessions), client_(client), store_(store) {}
    virtual ~AuthLifecycleCommandService() = default;

    // The first failure of the revocation passes on after the session was
    // removed; a failure to remove it passes on instead.
    virtual void logout(const client::BaseUrl& baseUrl, const Scope& scope);
    // Every stored key is tried in file order, each failure logged. When one
    // was not revoked or not removed, a failure::CliUserMessageException names
    // each such origin and the command that retries; when every key failed
    // with its session already ended, the first failure passes on. An
    // unreadable file is deleted and the failure says a session it held may
    // still be live. With nothing stored the command's own base URL and scope
    // are tried (and find no session).
    virtual void logoutAll(const client::BaseUrl& baseUrl, const Scope& scope);

  private:
    // The session the revocation was made with (the renewed one after a renewal).
    std::optional<model::StoredTokenSession> revokeAllAtScope(const client::BaseUrl& baseUrl, const Scope& scope);

    session::CommandSessionService& sessions_;
    const client::KeldrowClient& client_;
    session::TokenSessionStore& store_;
};

}  // namespace keldrow::cli::service
