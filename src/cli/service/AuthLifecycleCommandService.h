#pragma once

#include <string_view>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/session/CommandSessionService.h"
#include "cli/session/TokenSessionStore.h"
#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"

namespace keldrow::cli::service {

// Sign-out. The local credentials go whatever the server answers: `logout`
// revokes and removes the session of one origin and scope, `logoutAll` asks
// each stored session's own server to revoke all of the user's sessions and
// then deletes the whole session file.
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
    // Every stored key is tried in file order, each failure logged; the first
    // failure passes on after the file was deleted. With nothing stored the
    // command's own base URL and scope are tried (and find no session).
    virtual void logoutAll(const client::BaseUrl& baseUrl, const Scope& scope);

  private:
    void revokeAllAtScope(const client::BaseUrl& baseUrl, const Scope& scope);

    session::CommandSessionService& sessions_;
    const client::KeldrowClient& client_;
    session::TokenSessionStore& store_;
};

}  // namespace keldrow::cli::service
