#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace keldrow::auth::api {

// The three roles the server grants to user accounts. The code ("role_admin") is
// what travels on the wire and is also the text form; the console shows the
// display name.
class BuiltInRole {
  public:
    enum Value { ADMIN, OPERATOR, VIEWER };

    // Implicit, so that BuiltInRole::ADMIN is a role wherever one is expected.
    constexpr BuiltInRole(Value value) : value_(value) {}

    // All roles in declaration order.
    static const std::array<BuiltInRole, 3>& values();

    // The role by its exact constant name ("ADMIN"); fails with ArgumentError.
    static BuiltInRole valueOf(std::string_view name);

    // The shared set of the three codes, in the order its text form lists them.
    static std::span<const std::string_view> codes();
    static const std::string& codesText();

    // A role typed on the command line: a code or a constant name, any case,
    // surrounded by white space or not. Fails with ArgumentError.
    static BuiltInRole fromCliValue(std::optional<std::string_view> value);

    // A role code from the server: a code only, any case, surrounded by white
    // space or not. Fails with ArgumentError.
    static BuiltInRole fromCode(std::optional<std::string_view> value);

    // Whether the text is a built-in code under the normalisation of fromCode.
    static bool isBuiltInCode(std::optional<std::string_view> value) noexcept;

    constexpr Value value() const { return value_; }
    constexpr std::size_t ordinal() const { return static_cast<std::size_t>(value_); }
    std::string_view name() const;
    std::string_view code() const;
    std::string_view displayName() const;
    std::string_view description() const;

    std::string toString() const { return std::string(code()); }

    friend constexpr bool operator==(BuiltInRole, BuiltInRole) = default;

  private:
    Value value_;
};

std::ostream& operator<<(std::ostream& out, BuiltInRole role);

}  // namespace keldrow::auth::api

template <>
struct std::hash<keldrow::auth::api::BuiltInRole> {
    std::size_t operator()(keldrow::auth::api::BuiltInRole role) const noexcept { return role.ordinal(); }
};
