#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/model/CliSessionKey.h"
#include "cli/model/StoredTokenSession.h"
#include "client/AuthTokenResponse.h"
#include "client/tls/origin/TlsOrigin.h"
#include "util/AtomicFileWriter.h"
#include "util/Clock.h"
#include "util/Errors.h"
#include "util/FileOperations.h"

namespace keldrow::cli::session {

// The one reader and writer of the token session file: a compact JSON object
// with one member per (origin, team, environment), named by the key's canonical
// text, in the order the sessions were first stored. Nothing is cached: every
// operation reads the whole file, every change rewrites it whole through the
// atomic writer (owner-only directory and file), and the file is removed rather
// than written empty. Every change is one `update`: it holds the file's update
// lock from its read to its replace or removal and decides from what the file
// holds then, so that parallel runs keep each other's sessions and a refresh or
// a sign-out never undoes another run's sign-in or sign-out; a sign-in's save
// wins over whatever the key held. The file must be a regular file (links
// followed) of at most `maximumFileSize` bytes. A file that cannot be read blocks every change except
// `clearAll`. Failures are plain util::StateError with the cause attached; the
// origin and scope refusals pass unchanged.
// A removal that left files holding tokens behind (the session file, or what
// a killed run staged beside it): `stayed` names them.
class TokenFilesStayed : public util::CausedStateError {
  public:
    TokenFilesStayed(std::vector<std::filesystem::path> stayed, std::exception_ptr cause)
        : util::CausedStateError("Unable to clear token sessions", cause), stayed_(std::move(stayed)) {}

    const std::vector<std::filesystem::path>& stayed() const { return stayed_; }

  private:
    std::vector<std::filesystem::path> stayed_;
};

class TokenSessionStore {
  public:
    using Scope = cert::api::contract::scope::PkiScope;
    using Origin = client::tls::origin::TlsOrigin;
    // Insertion-ordered: file order, a new key last.
    using Sessions = std::vector<std::pair<model::CliSessionKey, model::StoredTokenSession>>;

    // Over the configured path text (`keldrow.cli.session.path`); nothing is
    // checked or created here.
    TokenSessionStore(std::filesystem::path path, const util::Clock& clock,
                      const util::FileOperations& files = util::FileOperations::posix());
    virtual ~TokenSessionStore() = default;

    // What one change makes of the session a key holds (absent: none), decided
    // from what the file holds under the lock; it returns whether it changed
    // anything, and may refuse by throwing, which writes nothing.
    using SessionChange = std::function<bool(std::optional<model::StoredTokenSession>& held)>;

    // The one change step of the file: takes its update lock, reads the file,
    // applies `change` to the key's session and writes the file (removes it
    // when no session is left) if the change says so. Returns that answer.
    bool update(const Origin& origin, const std::optional<Scope>& scope, const SessionChange& change);

    // Removes the key's session; writes nothing when there was none, removes
    // the file when it was the last.
    virtual void clear(const Origin& origin, const std::optional<Scope>& scope);
    virtual void clear(std::string_view baseUrl, const std::optional<Scope>& scope);
    // Removes the key's session only while it is still `revoked` (the one a
    // sign-out revoked): a session signed in meanwhile stays. False when
    // another session or none was stored.
    virtual bool clearIfStill(std::string_view baseUrl, const std::optional<Scope>& scope,
                              const model::StoredTokenSession& revoked);
    // Removes the file and the temporary files a killed run left (an earlier
    // version's "<file>.tmp" included), without reading them.
    virtual void clearAll();
    virtual std::optional<model::StoredTokenSession> load(const Origin& origin,
                                                          const std::optional<Scope>& scope) const;
    virtual std::optional<model::StoredTokenSession> load(std::string_view baseUrl,
                                                          const std::optional<Scope>& scope) const;
    virtual Sessions loadAll() const;
    // Stores the answer under the key, stamped with the clock's whole seconds;
    // an existing session is replaced in its place, and returned, so that the
    // caller can end it.
    virtual std::optional<model::StoredTokenSession> save(const Origin& origin, const std::optional<Scope>& scope,
                                                          const std::optional<client::AuthTokenResponse>& response);
    virtual std::optional<model::StoredTokenSession> save(std::string_view baseUrl,
                                                          const std::optional<Scope>& scope,
                                                          const std::optional<client::AuthTokenResponse>& response);
    // Stores a refresh's answer only while the key still holds `refreshed`,
    // the session it renewed: a session signed out or replaced meanwhile is
    // not brought back. False, and nothing written, otherwise.
    virtual bool saveIfStill(std::string_view baseUrl, const std::optional<Scope>& scope,
                             const model::StoredTokenSession& refreshed,
                             const std::optional<client::AuthTokenResponse>& response);
    // Fails as a change would (the lock refused, the file unreadable) without
    // changing anything: a sign-in checks it before asking the server for a
    // session it then could not keep.
    virtual void checkChangeable() const;
    // The lock that serialises the renewals of this file's sessions across
    // runs, beside (and taken before) the update lock: a run that waited for it
    // finds what the renewal in flight stored. Fails as a change would when the
    // lock file cannot be made or opened (a read-only home).
    virtual util::FileLock lockForRenewal() const;
    // The session file's absolute path, after checking base URL and scope.
    virtual std::string sessionPathText(std::string_view baseUrl, const std::optional<Scope>& scope) const;

    const std::filesystem::path& path() const { return path_; }

    static constexpr std::size_t maximumFileSize = 1024 * 1024;

  private:
    void write(const Sessions& sessions) const;
    void removeFiles() const;
    util::FileLock lockForUpdate() const;

    std::filesystem::path path_;
    const util::Clock& clock_;
    const util::FileOperations& files_;
    util::AtomicFileWriter writer_;
};

}  // namespace keldrow::cli::session
