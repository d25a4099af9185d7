/*
 * Turns the session file's JSON text into keyed sessions and back, and makes each change under a
 * file lock. Reading runs from loadAll through parseSessions and readSession to typed field
 * readers, which refuse a wrong type rather than convert it. The save and single-key clear methods
 * hand a small decision to update, which reloads the file under the lock, applies the decision to
 * one key, then writes or removes the file. Lookups take no lock, so their result may already be
 * outdated; the conditional methods therefore compare again inside update.
 */
#include "cli/session/TokenSessionStore.h"

#include <algorithm>
#include <limits>
#include <new>
#include <set>
#include <system_error>

#include "util/Errors.h"
#include "util/Record.h"
#include "util/Secret.h"

namespace keldrow::cli::session {

using model::CliSessionKey;
using model::StoredTokenSession;

namespace {

// Wipes the file's text and its parsed tree however the read ends: both hold
// every stored token.
struct WipeOnExit {
    std::string& text;
    util::Json& tree;
    // The guard holds references, so it must be declared after the text and tree it wipes: locals
    // are destroyed in reverse order, and both must still exist when this runs.
    ~WipeOnExit() {
        util::wipeStrings(tree);
        util::wipe(text);
    }
};

// The message names the place and the expected type but not the value found, which keeps tokens
// out of error texts.
[[noreturn]] void refuse(const std::string& at, const std::string& what) {
    throw util::JsonFormatError("Invalid JSON at " + at + ": " + what);
}

// A missing member and a null one both read as absent, which matches write, where secretJson
// stores an absent token as null.
std::optional<util::SecretString> secretField(const util::Json& object, const std::string& key,
                                              const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        refuse(key + "." + name, "expected a string");
    }
    return util::SecretString(found->get<std::string>());
}

std::optional<std::string> textField(const util::Json& object, const std::string& key, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        refuse(key + "." + name, "expected a string");
    }
    return found->get<std::string>();
}

std::int64_t integerField(const util::Json& object, const std::string& key, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return 0;
    }
    // is_number_integer holds for unsigned numbers too, which may not fit.
    if (found->is_number_unsigned()) {
        // The largest value accepted is 9223372036854775807; one more fails this test and falls
        // through to the refusal at the end, as a fraction such as 1.5 does.
        if (found->get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(found->get<std::uint64_t>());
        }
    } else if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    refuse(key + "." + name, "expected a 64-bit integer");
}

bool flagField(const util::Json& object, const std::string& key, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return false;
    }
    if (!found->is_boolean()) {
        refuse(key + "." + name, "expected true or false");
    }
    return found->get<bool>();
}

// The member names must match those in write, since a misspelt one would read as absent or 0
// rather than fail. Other members are ignored here, so the next write drops them.
StoredTokenSession readSession(const util::Json& value, const std::string& key) {
    if (!value.is_object()) {
        refuse(key, "expected an object");
    }
    return StoredTokenSession(secretField(value, key, "accessToken"), secretField(value, key, "refreshToken"),
                              textField(value, key, "tokenType"), integerField(value, key, "expiresIn"),
                              integerField(value, key, "refreshExpiresIn"),
                              flagField(value, key, "passwordChangeRequired"),
                              integerField(value, key, "issuedAtEpochSeconds"));
}

util::Json secretJson(const std::optional<util::SecretString>& secret) {
    return secret ? util::Json(secret->reveal()) : util::Json();
}

// The text comes by non-const reference because the guard wipes the caller's buffer in place,
// after a successful parse as well as on a throw. Format errors thrown here leave loadAll as the
// cause of its general read error.
TokenSessionStore::Sessions parseSessions(std::string& text) {
    util::Json document;
    WipeOnExit wipe{text, document};
    // A member name given twice would silently drop one of the sessions.
    std::set<std::string> names;
    bool duplicate = false;
    const util::Json::parser_callback_t noteDuplicates = [&](int depth, util::Json::parse_event_t event,
                                                             util::Json& parsed) {
        // Depth 1 is the outer object, so only session names are compared; accessToken recurs at
        // depth 2 in each session and does not count.
        if (depth == 1 && event == util::Json::parse_event_t::key && parsed.is_string()) {
            duplicate = !names.insert(parsed.get<std::string>()).second || duplicate;
        }
        return true;
    };
    document = util::parseJson(text, noteDuplicates);
    if (document.is_null()) {
        throw util::StateError("Token session store is empty");
    }
    if (!document.is_object()) {
        refuse("$", "expected an object");
    }
    if (duplicate) {
        throw util::StateError("Token session store contains duplicate or incomplete scope entries");
    }
    TokenSessionStore::Sessions sessions;
    for (const auto& [name, value] : document.items()) {
        CliSessionKey key = CliSessionKey::parse(name);
        if (value.is_null()) {
            throw util::StateError("Token session store contains duplicate or incomplete scope entries");
        }
        sessions.emplace_back(std::move(key), readSession(value, name));
    }
    return sessions;
}

auto findKey(TokenSessionStore::Sessions& sessions, const CliSessionKey& key) {
    return std::find_if(sessions.begin(), sessions.end(),
                        [&](const auto& entry) { return entry.first == key; });
}

}  // namespace

TokenSessionStore::TokenSessionStore(std::filesystem::path path, const util::Clock& clock,
                                     const util::FileOperations& files)
    : path_(std::move(path)), clock_(clock), files_(files), writer_(files) {}

TokenSessionStore::Sessions TokenSessionStore::loadAll() const {
    std::string text;
    try {
        if (files_.status(path_).type() == std::filesystem::file_type::not_found) {
            return {};
        }
        text = files_.readRegularFile(path_, maximumFileSize);
        return parseSessions(text);
    } catch (const std::bad_alloc&) {
        // bad_alloc is also a std::exception, so without this earlier handler running out of
        // memory would be reported as an unreadable file.
        throw;
    } catch (const std::exception&) {
        util::wipe(text);
        throw util::CausedStateError("Unable to read token sessions", std::current_exception());
    }
}

std::optional<StoredTokenSession> TokenSessionStore::load(const Origin& origin,
                                                          const std::optional<Scope>& scope) const {
    const CliSessionKey key(origin, scope);
    Sessions sessions = loadAll();
    const auto found = findKey(sessions, key);
    if (found == sessions.end()) {
        return std::nullopt;
    }
    return std::move(found->second);
}

std::optional<StoredTokenSession> TokenSessionStore::load(std::string_view baseUrl,
                                                          const std::optional<Scope>& scope) const {
    return load(Origin::normalize(baseUrl), scope);
}

bool TokenSessionStore::update(const Origin& origin, const std::optional<Scope>& scope,
                               const SessionChange& change) {
    // The key is built first, so a refused origin or scope fails before the file is locked or
    // read.
    CliSessionKey key(origin, scope);
    const util::FileLock lock = lockForUpdate();
    Sessions sessions = loadAll();
    const auto found = findKey(sessions, key);
    std::optional<StoredTokenSession> held;
    if (found != sessions.end()) {
        // Moving leaves the list entry without its value, which is acceptable because each path
        // from here replaces it, erases it or discards the whole list unwritten.
        held = std::move(found->second);
    }
    if (!change(held)) {
        return false;
    }
    // What the change left in held, set against what the file had, picks the step: replace in
    // place, append or erase. With sessions A and B, emptying A rewrites the file with B alone;
    // emptying B next leaves no entries, so the file is removed.
    if (held && found != sessions.end()) {
        found->second = std::move(*held);
    } else if (held) {
        sessions.emplace_back(std::move(key), std::move(*held));
    } else if (found != sessions.end()) {
        sessions.erase(found);
    }
    if (sessions.empty()) {
        removeFiles();
    } else {
        write(sessions);
    }
    return true;
}

std::optional<StoredTokenSession> TokenSessionStore::save(const Origin& origin, const std::optional<Scope>& scope,
                                                          const std::optional<client::AuthTokenResponse>& response) {
    // The time is taken before update waits for the lock, so the wait does not make the tokens
    // look younger: an answer handled at second 1000 that waits 5 seconds is still stamped 1000.
    const std::int64_t now = clock_.now().epochSecond();
    if (!response) {
        throw util::StateError("A token response is required to store a session");
    }
    std::optional<StoredTokenSession> replaced;
    update(origin, scope, [&](std::optional<StoredTokenSession>& held) {
        // The old session must be moved out before held is overwritten, or the caller would be
        // handed the new one as the session to end.
        replaced = std::move(held);
        held = StoredTokenSession::from(response, now);
        return true;
    });
    return replaced;
}

std::optional<StoredTokenSession> TokenSessionStore::save(std::string_view baseUrl,
                                                          const std::optional<Scope>& scope,
                                                          const std::optional<client::AuthTokenResponse>& response) {
    return save(Origin::normalize(baseUrl), scope, response);
}

bool TokenSessionStore::saveIfStill(std::string_view baseUrl, const std::optional<Scope>& scope,
                                    const StoredTokenSession& refreshed,
                                    const std::optional<client::AuthTokenResponse>& response) {
    const std::int64_t now = clock_.now().epochSecond();
    if (!response) {
        throw util::StateError("A token response is required to store a session");
    }
    return update(Origin::normalize(baseUrl), scope, [&](std::optional<StoredTokenSession>& held) {
        // An empty held is unequal to any session, so a sign-out in the meantime is caught by the
        // same test as a replacement.
        if (held != refreshed) {
            return false;
        }
        held = StoredTokenSession::from(response, now);
        return true;
    });
}

void TokenSessionStore::clear(const Origin& origin, const std::optional<Scope>& scope) {
    const CliSessionKey key(origin, scope);
    Sessions sessions = loadAll();
    // Nothing to clear, nothing to lock: a run that only signs out creates nothing.
    if (findKey(sessions, key) == sessions.end()) {
        return;
    }
    // The session may vanish between the unlocked look above and this locked one; had is then
    // false and nothing is written.
    update(origin, scope, [](std::optional<StoredTokenSession>& held) {
        const bool had = held.has_value();
        held.reset();
        return had;
    });
}

void TokenSessionStore::clear(std::string_view baseUrl, const std::optional<Scope>& scope) {
    clear(Origin::normalize(baseUrl), scope);
}

bool TokenSessionStore::clearIfStill(std::string_view baseUrl, const std::optional<Scope>& scope,
                                     const StoredTokenSession& revoked) {
    const Origin origin = Origin::normalize(baseUrl);
    // This unlocked look only spares the lock when there is nothing to clear; the same comparison
    // under the lock decides.
    if (load(origin, scope) != revoked) {
        return false;
    }
    return update(origin, scope, [&](std::optional<StoredTokenSession>& held) {
        if (held != revoked) {
            return false;
        }
        held.reset();
        return true;
    });
}

// Both steps run for their exceptions alone. The lock is released on return, so passing does not
// guarantee that a later change succeeds.
void TokenSessionStore::checkChangeable() const {
    const util::FileLock lock = lockForUpdate();
    loadAll();
}

void TokenSessionStore::clearAll() {
    // Declared outside the try block so that the lock lasts through removeFiles; inside, it would
    // be released before anything was removed.
    std::optional<util::FileLock> lock;
    try {
        // A directory that is not there holds nothing to clear and gets no lock file.
        if (!path_.parent_path().empty() &&
            files_.status(path_.parent_path()).type() == std::filesystem::file_type::not_found) {
            return;
        }
        lock.emplace(writer_.lockForUpdate(path_));
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to clear token sessions", std::current_exception());
    }
    removeFiles();
}

// The caller must hold the update lock, as update and clearAll do: without it the sweep may meet a
// file another run is still staging.
void TokenSessionStore::removeFiles() const {
    try {
        files_.remove(path_);
    } catch (const std::system_error&) {
        throw TokenFilesStayed({path_}, std::current_exception());
    }
    // What killed runs staged holds tokens too (an earlier version's fixed
    // temporary among them): a clear that leaves any of it has not cleared.
    std::vector<std::filesystem::path> stayed;
    if (!writer_.sweepStaging(path_, &stayed)) {
        throw TokenFilesStayed(std::move(stayed), nullptr);
    }
}

util::FileLock TokenSessionStore::lockForUpdate() const {
    try {
        return writer_.lockForUpdate(path_);
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to persist token sessions", std::current_exception());
    }
}

// The .renewal name gives this lock a file of its own, so a run holding it can still take the
// update lock in saveIfStill. Taking the two in the opposite order could leave two runs waiting
// for each other.
util::FileLock TokenSessionStore::lockForRenewal() const {
    try {
        return files_.lockExclusive(
            util::AtomicFileWriter::lockFileFor(path_.parent_path() / (path_.filename().string() + ".renewal")));
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to persist token sessions", std::current_exception());
    }
}

std::string TokenSessionStore::sessionPathText(std::string_view baseUrl,
                                               const std::optional<Scope>& scope) const {
    // The key is built only for the checks this makes on base URL and scope; the cast keeps the
    // unused variable from raising a warning.
    const CliSessionKey key(Origin::normalize(baseUrl), scope);
    static_cast<void>(key);
    return std::filesystem::absolute(path_).string();
}

// The caller holds the update lock and passes the full list, because the file is replaced whole
// and a session left out is lost.
void TokenSessionStore::write(const Sessions& sessions) const {
    util::Json document = util::Json::object();
    std::string content;
    WipeOnExit wipe{content, document};
    for (const auto& [key, session] : sessions) {
        util::Json value = util::Json::object();
        value["accessToken"] = secretJson(session.accessToken());
        value["refreshToken"] = secretJson(session.refreshToken());
        value["tokenType"] = session.tokenType() ? util::Json(*session.tokenType()) : util::Json();
        value["expiresIn"] = session.expiresIn();
        value["refreshExpiresIn"] = session.refreshExpiresIn();
        value["passwordChangeRequired"] = session.passwordChangeRequired();
        value["issuedAtEpochSeconds"] = session.issuedAtEpochSeconds();
        document[key.toString()] = std::move(value);
    }
    try {
        content = document.dump();
        writer_.write(path_, content);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to persist token sessions", std::current_exception());
    }
}

}  // namespace keldrow::cli::session
