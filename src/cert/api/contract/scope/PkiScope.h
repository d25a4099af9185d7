#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/Record.h"

namespace keldrow::cert::api::contract::scope {

// The (team, environment) pair that scopes a server's PKI data. Each component is
// "default" or matches [a-z0-9][a-z0-9._-]{0,62}[a-z0-9] without "..".
class PkiScope {
  public:
    // Normalises both values (team first); a blank or absent value is "default".
    // Fails with ArgumentError.
    PkiScope(std::optional<std::string_view> team, std::optional<std::string_view> environment);

    static PkiScope defaults();

    const std::string& team() const { return team_; }
    const std::string& environment() const { return environment_; }

    std::string toString() const;

    bool operator==(const PkiScope&) const = default;

  private:
    std::string team_;
    std::string environment_;
};

std::ostream& operator<<(std::ostream& out, const PkiScope& scope);

}  // namespace keldrow::cert::api::contract::scope

template <>
struct keldrow::util::JsonCodec<keldrow::cert::api::contract::scope::PkiScope> {
    static keldrow::cert::api::contract::scope::PkiScope read(const Json& json);
    static Json write(const keldrow::cert::api::contract::scope::PkiScope& scope);
};

template <>
struct std::hash<keldrow::cert::api::contract::scope::PkiScope> {
    std::size_t operator()(const keldrow::cert::api::contract::scope::PkiScope& scope) const noexcept;
};
