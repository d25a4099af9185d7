/*
 * Keeps connection settings per origin in one JSON file. Reading binds the file to a loose
 * Document, then turns that into a State with normalised origins and checked TLS material; the
 * lookups read the file again on each call instead of caching it. Changes run through one cycle of
 * lock, load, edit by a callback and save of the whole file. An active origin must name a stored
 * connection, which is checked on loading and again on saving. Read and write failures are logged
 * and rethrown as CliConfigurationException with their cause.
 */
#include "cli/config/CliConnectionStore.h"

#include <algorithm>

#include "util/Log.h"
#include "util/Paths.h"
#include "util/Platform.h"
#include "util/Record.h"

namespace keldrow::cli::config {

using client::tls::origin::TlsOrigin;
using client::tls::origin::TlsOriginException;
using client::tls::profile::TlsTrustMode;
using client::tls::profile::TlsTrustProfile;

namespace {

// The file's two objects as they are read; every key may be missing.
struct StoredConnection {
    std::optional<std::string> teamCode;
    std::optional<std::string> environment;
    // Has no fallback: an entry without a mode is refused as incomplete on loading, not read as
    // SYSTEM.
    std::optional<TlsTrustMode> tlsTrustMode;
    std::optional<std::string> pinnedCertificateSha256;
    std::optional<std::string> trustStorePath;
};
KELDROW_FILE_RECORD(StoredConnection, teamCode, environment, tlsTrustMode, pinnedCertificateSha256,
                    trustStorePath)

struct StoredConfiguration {
    std::optional<std::string> activeOrigin;
    // Left unbound so that readDocument can bind the members one at a time and put the
    // connection's name into the error.
    util::Json connections;  // an object of StoredConnection, read in file order
};
KELDROW_FILE_RECORD(StoredConfiguration, activeOrigin, connections)

struct Document {
    // Set when the whole file is the JSON value `null`. loadSnapshot refuses such a file as empty,
    // while activeOrigin() treats it as having no active origin.
    bool null = false;
    std::optional<std::string> activeOrigin;
    // Absent when `connections` is missing or null; a null member value stays absent.
    std::optional<std::vector<std::pair<std::string, std::optional<StoredConnection>>>> connections;
};

std::shared_ptr<spdlog::logger> storeLogger() {
    return util::logger("keldrow.cli.config.CliConnectionStore");
}

// Text that has no path: the platform's path rules refuse a NUL character.
bool namesAPath(std::string_view text) {
    return text.find('\0') == std::string_view::npos;
}

// The whole file, read and bound; absent when there is no file. Refused JSON
// and I/O failures pass as they are.
std::optional<Document> readDocument(const util::FileOperations& files, const std::filesystem::path& path) {
    // Absence is decided from the file type before reading, so a missing file gives nothing
    // instead of a read failure.
    if (files.status(path).type() == std::filesystem::file_type::not_found) {
        return std::nullopt;
    }
    const util::Json json = util::parseJson(files.readRegularFile(path, CliConnectionStore::maximumFileSize));
    Document document;
    if (json.is_null()) {
        document.null = true;
        return document;
    }
    auto stored = util::readJson<StoredConfiguration>(json);
    document.activeOrigin = std::move(stored.activeOrigin);
    if (stored.connections.is_null()) {
        return document;
    }
    if (!stored.connections.is_object()) {
        throw util::JsonFormatError("Invalid JSON at connections: expected an object");
    }
    // From here on the list is present even when it has no members, which loadSnapshot tells apart
    // from an absent list.
    auto& connections = document.connections.emplace();
    for (const auto& [name, value] : stored.connections.items()) {
        if (value.is_null()) {
            // The null member is carried along so that loadSnapshot can refuse it; skipping it
            // here would hide a damaged entry, and the next save would drop it.
            connections.emplace_back(name, std::nullopt);
            continue;
        }
        auto connection = util::readJson<StoredConnection>(value, "connections." + name);
        if (connection.trustStorePath && !namesAPath(*connection.trustStorePath)) {
            throw util::JsonFormatError("Invalid JSON at connections." + name +
                                        ".trustStorePath: not a valid path");
        }
        connections.emplace_back(name, std::move(connection));
    }
    return document;
}

// Gives connection names and the active origin the same error, with the TlsOriginException as its
// cause. Other exceptions pass through to the general handlers of the callers.
TlsOrigin normalizeOrigin(std::string_view text) {
    try {
        return TlsOrigin::normalize(text);
    } catch (const TlsOriginException&) {
        throw failure::CliConfigurationException("CLI connection configuration contains an invalid origin.",
                                                 std::current_exception());
    }
}

// Runs on loading and on saving, so an entry this store writes meets the same rules when it is
// read back. An https entry in SYSTEM mode may still carry an unused pin or path, because
// toTlsProfile leaves them out; an http entry may not.
void validateTlsMaterial(const TlsOrigin& origin, const CliConnectionProfile& profile) {
    if (origin.scheme() == "http" && profile.tlsTrustMode() != TlsTrustMode::SYSTEM) {
        throw failure::CliConfigurationException("Plain HTTP connections cannot use a TLS trust override.");
    }
    if (origin.scheme() == "https") {
        try {
            // The result is dropped on purpose: building the profile is the check.
            profile.toTlsProfile(origin);
        } catch (const std::exception&) {
            throw failure::CliConfigurationException("CLI connection contains invalid TLS trust material.",
                                                     std::current_exception());
        }
        return;
    }
    if (profile.pinnedCertificateSha256() || profile.trustStorePath()) {
        throw failure::CliConfigurationException("Plain HTTP connections cannot contain TLS trust material.");
    }
}

// Searches linearly by origin equality. Being a template, it yields a const iterator for a const
// list and otherwise one through which the entry can be replaced or erased. The iterator points
// into the list passed in, so that list must stay alive and must not grow while it is used.
template <class Entries>
auto findEntry(Entries& connections, const TlsOrigin& origin) {
    return std::find_if(connections.begin(), connections.end(),
                        [&](const auto& entry) { return entry.first == origin; });
}

// Replaces the origin's entry where it stands, or adds it last.
void putEntry(CliConnectionStore::Connections& connections, const TlsOrigin& origin,
              CliConnectionProfile profile) {
    const auto found = findEntry(connections, origin);
    if (found != connections.end()) {
        found->second = std::move(profile);
    } else {
        connections.emplace_back(origin, std::move(profile));
    }
}

// dump() adds the quotes and escapes, so the text a"b is written as "a\"b". An absent value
// becomes the JSON null without quotes, which reads back as absent.
std::string jsonText(const std::optional<std::string>& text) {
    return text ? util::Json(*text).dump() : "null";
}

// The file's written form: two-space indentation, " : " between key and value,
// every key written, an empty object as "{ }", and a line separator after every
// line, the last included.
std::string render(const CliConnectionStore::Connections& connections,
                   const std::optional<TlsOrigin>& active) {
    const std::string nl(util::lineSeparator);
    std::string out = "{" + nl;
    out += "  \"activeOrigin\" : " + jsonText(active ? std::optional(active->toString()) : std::nullopt) +
           "," + nl;
    if (connections.empty()) {
        out += "  \"connections\" : { }" + nl;
    } else {
        out += "  \"connections\" : {" + nl;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const auto& [origin, profile] = connections[i];
            const auto path = profile.trustStorePath();
            out += "    " + jsonText(origin.toString()) + " : {" + nl;
            out += "      \"teamCode\" : " + jsonText(profile.teamCode()) + "," + nl;
            out += "      \"environment\" : " + jsonText(profile.environment()) + "," + nl;
            out += "      \"tlsTrustMode\" : " + jsonText(util::enumName(profile.tlsTrustMode())) + "," + nl;
            out += "      \"pinnedCertificateSha256\" : " + jsonText(profile.pinnedCertificateSha256()) +
                   "," + nl;
            out += "      \"trustStorePath\" : " +
                   jsonText(path ? std::optional(path->string()) : std::nullopt) + nl;
            // A comma follows each entry but the last: with two connections, i = 0 writes "}," and
            // i = 1 writes "}".
            out += std::string("    }") + (i + 1 < connections.size() ? "," : "") + nl;
        }
        out += "  }" + nl;
    }
    return out + "}" + nl;
}

}  // namespace

// A path text with a NUL is refused here as an ArgumentError, before a store exists; later trouble
// with the file itself is a CliConfigurationException.
CliConnectionStore CliConnectionStore::forConfiguredPath(std::string_view text,
                                                         const util::FileOperations& files) {
    if (!namesAPath(text)) {
        throw util::ArgumentError("The CLI connection configuration path is not a valid path.");
    }
    return CliConnectionStore(std::filesystem::path(text), files);
}

CliConnectionStore::CliConnectionStore(const std::filesystem::path& path, const util::FileOperations& files)
    : path_(util::absoluteNormalized(path)), files_(files), writer_(files) {}

// Builds the checked State. A missing file gives an empty State, and so does one with neither an
// active origin nor `connections`. An active origin without `connections` is refused, as it cannot
// name a stored entry. One bad entry fails the whole load, so callers never see a partial list.
CliConnectionStore::State CliConnectionStore::loadSnapshot() {
    try {
        const auto document = readDocument(files_, path_);
        if (!document) {
            return {};
        }
        if (document->null) {
            throw failure::CliConfigurationException("CLI connection configuration is empty.");
        }
        if (!document->connections) {
            if (!document->activeOrigin) {
                storeLogger()->debug("CLI connection configuration is uninitialized: path={}", pathText());
                return {};
            }
            throw failure::CliConfigurationException(
                "CLI connection configuration points to an unknown active origin.");
        }
        State snapshot;
        for (const auto& [name, stored] : *document->connections) {
            TlsOrigin origin = normalizeOrigin(name);
            if (!stored || !stored->tlsTrustMode) {
                throw failure::CliConfigurationException(
                    "CLI connection configuration contains an incomplete connection.");
            }
            CliConnectionProfile profile(
                stored->teamCode, stored->environment, *stored->tlsTrustMode, stored->pinnedCertificateSha256,
                stored->trustStorePath ? std::optional(std::filesystem::path(*stored->trustStorePath))
                                       : std::nullopt);
            validateTlsMaterial(origin, profile);
            // Entries are compared after normalisation, so two spellings of one origin are
            // refused. Keeping either one would silently lose the team code, environment or trust
            // data of the other.
            if (findEntry(snapshot.connections, origin) != snapshot.connections.end()) {
                throw failure::CliConfigurationException(
                    "CLI connection configuration contains duplicate normalized origins.");
            }
            snapshot.connections.emplace_back(std::move(origin), std::move(profile));
        }
        if (document->activeOrigin) {
            snapshot.activeOrigin = normalizeOrigin(*document->activeOrigin);
            // Compares normalised origins, so the active origin may be spelled differently from
            // the connection's name in the file. It has to follow the loop, which completes the
            // list.
            if (findEntry(snapshot.connections, *snapshot.activeOrigin) == snapshot.connections.end()) {
                throw failure::CliConfigurationException(
                    "CLI connection configuration points to an unknown active origin.");
            }
        }
        storeLogger()->debug("CLI connections loaded: path={} count={} activeOriginPresent={}", pathText(),
                             snapshot.connections.size(), document->activeOrigin.has_value());
        return snapshot;
    } catch (const failure::CliConfigurationException&) {
        // Refusals raised above already say what is wrong and leave unchanged, without a log
        // entry; the handler below logs and wraps the rest, such as I/O errors and malformed JSON.
        throw;
    } catch (const std::exception&) {
        util::logFailure(*storeLogger(), spdlog::level::err,
                         "CLI connection configuration could not be read: path=" + pathText(),
                         std::current_exception());
        throw failure::CliConfigurationException(
            "Unable to read CLI connection configuration at " + pathText(), std::current_exception());
    }
}

CliConnectionStore::Connections CliConnectionStore::load() {
    return loadSnapshot().connections;
}

// Returns a copy of the profile, because the loaded list it was found in ends with this call.
std::optional<CliConnectionProfile> CliConnectionStore::find(const TlsOrigin& origin) {
    const auto connections = load();
    const auto found = findEntry(connections, origin);
    return found == connections.end() ? std::nullopt : std::optional(found->second);
}

// Reads the file twice. The first read looks at the active origin alone, so a file without one
// gives nothing even if an entry would fail the checks of loadSnapshot. The second goes through
// load() and applies those checks.
std::optional<TlsOrigin> CliConnectionStore::activeOrigin() {
    try {
        const auto document = readDocument(files_, path_);
        if (!document || document->null || !document->activeOrigin) {
            return std::nullopt;
        }
        TlsOrigin origin = normalizeOrigin(*document->activeOrigin);
        const auto connections = load();
        // No lock is held between the two reads, so the origin from the first is looked up in the
        // list from the second.
        if (findEntry(connections, origin) == connections.end()) {
            throw failure::CliConfigurationException(
                "CLI connection configuration points to an unknown active origin.");
        }
        return origin;
    } catch (const failure::CliConfigurationException&) {
        throw;
    } catch (const std::exception&) {
        util::logFailure(*storeLogger(), spdlog::level::err,
                         "CLI active origin could not be read: path=" + pathText(), std::current_exception());
        throw failure::CliConfigurationException("Unable to read CLI active connection at " + pathText(),
                                                 std::current_exception());
    }
}

// An http origin gives nothing before the file is touched, so a damaged file does not fail that
// call. For https, a stored SYSTEM entry still yields a profile; nothing means that the origin is
// not stored.
std::optional<TlsTrustProfile> CliConnectionStore::findTlsProfile(const TlsOrigin& origin) {
    if (origin.scheme() != "https") {
        return std::nullopt;
    }
    const auto connections = load();
    const auto found = findEntry(connections, origin);
    return found == connections.end() ? std::nullopt : std::optional(found->second.toTlsProfile(origin));
}

std::vector<TlsTrustProfile> CliConnectionStore::listTlsProfiles() {
    std::vector<TlsTrustProfile> profiles;
    // The list returned by load() lives until the loop ends, so the references into it stay valid
    // in the body. Profiles come out in stored order.
    for (const auto& [origin, profile] : load()) {
        if (origin.scheme() == "https") {
            profiles.push_back(profile.toTlsProfile(origin));
        }
    }
    return profiles;
}

// The lock is taken before loading and held until the method returns. Loading first would let
// another holder of the lock save in between, and this save would then overwrite that change. When
// the callback returns false or throws, nothing is written.
void CliConnectionStore::update(const std::function<bool(State&)>& change) {
    const util::FileLock lock = lockForUpdate();
    State state = loadSnapshot();
    if (change(state)) {
        save(state.connections, state.activeOrigin);
    }
}

void CliConnectionStore::setScope(State& state, const TlsOrigin& origin, std::optional<std::string> teamCode,
                                  std::optional<std::string> environment,
                                  const std::optional<std::string>& fallback) {
    const auto found = findEntry(state.connections, origin);
    // A copy, so the values stay usable while putEntry replaces the entry or grows the list.
    const CliConnectionProfile current =
        found != state.connections.end() ? found->second : CliConnectionProfile::empty();
    // Chooses for each field on its own: the given value, else the stored one, else the fallback.
    // With team code "a" stored, nothing given and fallback "x", the team code stays "a" and an
    // unset environment becomes "x". Leaving a value out therefore cannot clear a stored one,
    // while an empty text counts as given.
    const auto kept = [&](std::optional<std::string> given, const std::optional<std::string>& stored) {
        return given ? std::move(given) : stored ? stored : fallback;
    };
    putEntry(state.connections, origin,
             CliConnectionProfile(kept(std::move(teamCode), current.teamCode()),
                                  kept(std::move(environment), current.environment()), current.tlsTrustMode(),
                                  current.pinnedCertificateSha256(), current.trustStorePath()));
}

void CliConnectionStore::putScope(const TlsOrigin& origin, std::optional<std::string> teamCode,
                                  std::optional<std::string> environment, Activation activation,
                                  const std::optional<std::string>& fallback) {
    // The callback moves the parameters out, so it relies on update calling it no more than once.
    update([&](State& state) {
        setScope(state, origin, std::move(teamCode), std::move(environment), fallback);
        // Runs after setScope, so the origin made active already has its entry when save checks
        // it. If A is active and B is stored, WHEN_NONE_ACTIVE keeps A and ALWAYS switches to B.
        if (activation == Activation::ALWAYS || (activation == Activation::WHEN_NONE_ACTIVE && !state.activeOrigin)) {
            state.activeOrigin = origin;
        }
        return true;
    });
}

// Lets the caller derive a new trust profile from the stored one while the lock is held, so the
// decision rests on the current file. The team code and environment of the entry are carried over.
void CliConnectionStore::updateTlsProfile(const TlsOrigin& origin, const ProfileChange& change) {
    update([&](State& state) {
        const auto found = findEntry(state.connections, origin);
        // The callback receives nothing both for an unknown origin and for one that is not https.
        const std::optional<TlsTrustProfile> stored =
            found == state.connections.end() || origin.scheme() != "https"
                ? std::nullopt
                : std::optional(found->second.toTlsProfile(origin));
        const TlsTrustProfile trust = change(stored);
        const CliConnectionProfile current =
            found != state.connections.end() ? found->second : CliConnectionProfile::empty();
        // The entry is stored under the origin of the returned profile, which is also the one that
        // can become active below.
        putEntry(state.connections, trust.origin(),
                 CliConnectionProfile(current.teamCode(), current.environment(), trust.mode(),
                                      trust.pinnedCertificateSha256(), trust.trustStorePath()));
        if (!state.activeOrigin) {
            state.activeOrigin = trust.origin();
        }
        return true;
    });
}

bool CliConnectionStore::removeTlsProfile(const TlsOrigin& origin) {
    // An entry in SYSTEM mode has no trust override to remove, so it counts the same as an unknown
    // origin and the method returns false.
    const auto removable = [&](const State& state) {
        const auto found = findEntry(state.connections, origin);
        return found != state.connections.end() && found->second.tlsTrustMode() != TlsTrustMode::SYSTEM;
    };
    // Nothing to remove, nothing to lock: the file and its directory stay as they are.
    if (!removable(loadSnapshot())) {
        return false;
    }
    bool removed = false;
    update([&](State& state) {
        // Asked again under the lock, because the first look was taken without it and another
        // process may have removed or changed the entry since.
        if (!removable(state)) {
            return false;
        }
        const auto found = findEntry(state.connections, origin);
        // An entry with a team code or environment survives and falls back to system trust; one
        // with neither is erased. A TOFU entry with team code "a" thus keeps "a" and loses its
        // pin.
        if (found->second.teamCode() || found->second.environment()) {
            found->second = CliConnectionProfile(found->second.teamCode(), found->second.environment(),
                                                 TlsTrustMode::SYSTEM, std::nullopt, std::nullopt);
        } else {
            state.connections.erase(found);
            // Erasing the entry must also clear an active origin that names it, or save would
            // refuse the State.
            if (state.activeOrigin == origin) {
                state.activeOrigin.reset();
            }
        }
        removed = true;
        return true;
    });
    return removed;
}

// Failing to get the lock is reported in the same words as a failed write, since for the caller
// both mean that the change was not stored.
util::FileLock CliConnectionStore::lockForUpdate() {
    try {
        return writer_.lockForUpdate(path_);
    } catch (const std::exception&) {
        util::logFailure(*storeLogger(), spdlog::level::err,
                         "CLI connection configuration could not be saved: path=" + pathText(),
                         std::current_exception());
        throw failure::CliConfigurationException(
            "Unable to save CLI connection configuration at " + pathText(), std::current_exception());
    }
}

// Checks the whole State before writing, so a refused one leaves the file untouched. The State was
// valid when update loaded it, so these checks catch what the callback changed. They stand outside
// the try block and reach the caller with their own message.
void CliConnectionStore::save(const Connections& connections, const std::optional<TlsOrigin>& activeOrigin) {
    for (const auto& [origin, profile] : connections) {
        validateTlsMaterial(origin, profile);
    }
    if (activeOrigin && findEntry(connections, *activeOrigin) == connections.end()) {
        throw failure::CliConfigurationException("Active origin must identify a stored connection.");
    }
    try {
        // The text is rendered inside the try block, so a failure while building it is also logged
        // and reported as a failed save.
        writer_.write(path_, render(connections, activeOrigin));
    } catch (const std::exception&) {
        util::logFailure(*storeLogger(), spdlog::level::err,
                         "CLI connection configuration could not be saved: path=" + pathText(),
                         std::current_exception());
        throw failure::CliConfigurationException(
            "Unable to save CLI connection configuration at " + pathText(), std::current_exception());
    }
    storeLogger()->info("CLI connections saved: path={} count={} activeOrigin={}", pathText(),
                        connections.size(), activeOrigin ? activeOrigin->toString() : "<unset>");
}

}  // namespace keldrow::cli::config
