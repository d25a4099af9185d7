#include "cert/api/contract/scope/PkiScope.h"

#include "util/Text.h"

namespace keldrow::cert::api::contract::scope {

namespace {

constexpr std::string_view fallback = "default";
constexpr std::string_view pattern = "[a-z0-9][a-z0-9._-]{0,62}[a-z0-9]";

bool matchesPattern(std::string_view value) {
    if (value.size() < 2 || value.size() > 64) {
        return false;
    }
    const auto isLetterOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const bool edge = i == 0 || i + 1 == value.size();
        if (!isLetterOrDigit(c) && (edge || (c != '.' && c != '_' && c != '-'))) {
            return false;
        }
    }
    return true;
}

std::string normalize(std::optional<std::string_view> value, std::string_view label) {
    if (!value || util::isBlank(*value)) {
        return std::string(fallback);
    }
    std::string normalized = util::toLowerCase(util::trim(*value));
    if (normalized.find("..") != std::string::npos || !matchesPattern(normalized)) {
        throw util::ArgumentError(std::string(label) + " must match " + std::string(pattern));
    }
    return normalized;
}

}  // namespace

PkiScope::PkiScope(std::optional<std::string_view> team, std::optional<std::string_view> environment)
    : team_(normalize(team, "team")), environment_(normalize(environment, "environment")) {}

PkiScope PkiScope::defaults() {
    return PkiScope(std::nullopt, std::nullopt);
}

std::string PkiScope::toString() const {
    return "PkiScope[team=" + team_ + ", environment=" + environment_ + "]";
}

std::ostream& operator<<(std::ostream& out, const PkiScope& scope) {
    return out << scope.toString();
}

}  // namespace keldrow::cert::api::contract::scope

using keldrow::cert::api::contract::scope::PkiScope;

PkiScope keldrow::util::JsonCodec<PkiScope>::read(const Json& json) {
    if (!json.is_object()) {
        throw JsonFormatError("A scope must be a JSON object.");
    }
    std::optional<std::string> team;
    std::optional<std::string> environment;
    for (const auto& [key, value] : json.items()) {
        if (key != "team" && key != "environment") {
            throw JsonFormatError("Unrecognized scope property \"" + key + "\".");
        }
        if (!value.is_null() && !value.is_string()) {
            throw JsonFormatError("Scope property \"" + key + "\" must be text.");
        }
        (key == "team" ? team : environment) =
            value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
    }
    return PkiScope(team, environment);
}

keldrow::util::Json keldrow::util::JsonCodec<PkiScope>::write(const PkiScope& scope) {
    Json out = Json::object();
    out["team"] = scope.team();
    out["environment"] = scope.environment();
    return out;
}

std::size_t std::hash<PkiScope>::operator()(const PkiScope& scope) const noexcept {
    const std::size_t h = std::hash<std::string>()(scope.team());
    return h * 31 + std::hash<std::string>()(scope.environment());
}
