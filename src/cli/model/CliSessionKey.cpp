/*
 * Converts a session key to and from its one-line text and hashes it for use in unordered
 * containers. Parsing splits the text, refuses blank pieces, builds a key from the rest and
 * compares that key's text with the input, so toString and parse must change together.
 */
#include "cli/model/CliSessionKey.h"

#include <ostream>
#include <vector>

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::model {

using cert::api::contract::scope::PkiScope;
using client::tls::origin::TlsOrigin;

namespace {

// Runs inside the constructor's initializer list, so an absent scope throws before any key exists.
PkiScope requireScope(const std::optional<PkiScope>& scope) {
    if (!scope) {
        throw util::ArgumentError("Session scope is required");
    }
    return *scope;
}

// Every piece between separators, empty ones too, also after a trailing "|".
std::vector<std::string_view> splitAll(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        // After a trailing bar `start` equals the text's length: find then gives npos and substr
        // an empty piece, so "a|b|" yields "a", "b" and "".
        const std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
}

}  // namespace

CliSessionKey::CliSessionKey(TlsOrigin origin, const std::optional<PkiScope>& scope)
    : origin_(std::move(origin)), scope_(requireScope(scope)) {}

std::string CliSessionKey::toString() const {
    return origin_.toString() + "|" + scope_.team() + "|" + scope_.environment();
}

CliSessionKey CliSessionKey::parse(std::optional<std::string_view> text) {
    if (!text) {
        throw util::ArgumentError("Session key is required");
    }
    const auto pieces = splitAll(*text);
    // "a|b" fails with two pieces and "a|b|c|d" with four, while "a||c" has three but fails on the
    // blank one.
    bool complete = pieces.size() == 3;
    for (const auto piece : pieces) {
        // Checked here: the scope would turn a blank team into "default".
        complete = complete && !util::isBlank(piece);
    }
    if (!complete) {
        throw util::ArgumentError("Session key must contain origin, team, and environment");
    }
    CliSessionKey key(TlsOrigin::normalize(pieces[0]), PkiScope(pieces[1], pieces[2]));
    // If normalizing altered a piece, the rebuilt text differs and the key is refused.
    if (key.toString() != *text) {
        throw util::ArgumentError("Session key is not canonical");
    }
    return key;
}

std::ostream& operator<<(std::ostream& out, const CliSessionKey& key) {
    return out << key.toString();
}

}  // namespace keldrow::cli::model

std::size_t std::hash<keldrow::cli::model::CliSessionKey>::operator()(
    const keldrow::cli::model::CliSessionKey& key) const noexcept {
    // Uses the same two parts that equality compares, so equal keys hash alike. The unsigned
    // arithmetic below may wrap, which is harmless for a hash.
    const std::size_t origin = std::hash<keldrow::client::tls::origin::TlsOrigin>()(key.origin());
    return 31 * origin + std::hash<keldrow::cert::api::contract::scope::PkiScope>()(key.scope());
}
