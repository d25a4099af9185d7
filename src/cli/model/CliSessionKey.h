#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/scope/PkiScope.h"
#include "client/tls/origin/TlsOrigin.h"

namespace keldrow::cli::model {

// Names one stored token session: a server origin and a scope. Its canonical
// text "origin|team|environment" is the member name in the session file and the
// only text `parse` accepts, so that a key is never silently rewritten.
class CliSessionKey {
  public:
    // The origin is taken as given (every producer made it with
    // TlsOrigin::normalize); an absent scope fails with util::ArgumentError.
    CliSessionKey(client::tls::origin::TlsOrigin origin,
                  const std::optional<cert::api::contract::scope::PkiScope>& scope);

    const client::tls::origin::TlsOrigin& origin() const { return origin_; }
    const cert::api::contract::scope::PkiScope& scope() const { return scope_; }

    // Origin text, "|", team, "|", environment, nothing else.
    std::string toString() const;

    // The inverse of toString for canonical text only. Fails with
    // util::ArgumentError, or the origin's or scope's own failure unchanged.
    static CliSessionKey parse(std::optional<std::string_view> text);

    bool operator==(const CliSessionKey&) const = default;

  private:
    client::tls::origin::TlsOrigin origin_;
    cert::api::contract::scope::PkiScope scope_;
};

std::ostream& operator<<(std::ostream& out, const CliSessionKey& key);

}  // namespace keldrow::cli::model

template <>
struct std::hash<keldrow::cli::model::CliSessionKey> {
    std::size_t operator()(const keldrow::cli::model::CliSessionKey& key) const noexcept;
};
