/*
 * Maps the built-in roles between enum value, constant name, wire code and console texts. The
 * accessors index one constant table by the role's ordinal, and the parsers walk values() and
 * compare through those accessors. The set of codes is kept a second time in its own order, for
 * messages and the membership test, so a new role has to be added to the enum, the table, values()
 * and that set alike.
 */
#include "auth/api/BuiltInRole.h"

#include <algorithm>

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::auth::api {

namespace {

// The views point at string literals, so what the accessors return stays valid for the whole
// program.
struct RoleTexts {
    std::string_view name;
    std::string_view code;
    std::string_view displayName;
    std::string_view description;
};

// Rows follow the order of BuiltInRole::Value, because ordinal() is the index: OPERATOR is 1 and
// reads the second row. Reordering one without the other would give a role another role's code.
constexpr std::array<RoleTexts, 3> texts = {{
    {"ADMIN", "role_admin", "Administrator", "Full Keldrow administration"},
    {"OPERATOR", "role_operator", "Operator", "User creation and non-destructive certificate operations"},
    {"VIEWER", "role_viewer", "Viewer", "Read-only certificate access"},
}};

// The order in which the code set lists its members; messages quote it.
constexpr std::array<std::string_view, 3> codeSet = {"role_operator", "role_viewer", "role_admin"};

// Turns " Role_Admin " into "role_admin", the form in which the table holds its codes.
std::string normalize(std::string_view value) {
    return util::toLowerCase(util::trim(value));
}

}  // namespace

const std::array<BuiltInRole, 3>& BuiltInRole::values() {
    static const std::array<BuiltInRole, 3> all = {ADMIN, OPERATOR, VIEWER};
    return all;
}

// Compares exactly, without normalize: "ADMIN" is found, while "admin" and " ADMIN" throw.
BuiltInRole BuiltInRole::valueOf(std::string_view name) {
    for (const BuiltInRole role : values()) {
        if (role.name() == name) {
            return role;
        }
    }
    throw util::ArgumentError("No BuiltInRole constant named \"" + std::string(name) + "\"");
}

std::span<const std::string_view> BuiltInRole::codes() {
    return codeSet;
}

const std::string& BuiltInRole::codesText() {
    // Built on the first call and then shared: "[role_operator, role_viewer, role_admin]".
    static const std::string text = [] {
        std::string out = "[";
        for (std::size_t i = 0; i < codeSet.size(); ++i) {
            out += (i ? ", " : "") + std::string(codeSet[i]);
        }
        return out + "]";
    }();
    return text;
}

BuiltInRole BuiltInRole::fromCliValue(std::optional<std::string_view> value) {
    if (!value || util::isBlank(*value)) {
        throw util::ArgumentError("role is required");
    }
    const std::string normalized = normalize(*value);
    for (const BuiltInRole role : values()) {
        // Names are upper case in the table, so they are lower-cased to meet the normalized input:
        // "Admin" and "ROLE_ADMIN" both give ADMIN.
        if (role.code() == normalized || util::toLowerCase(role.name()) == normalized) {
            return role;
        }
    }
    throw util::ArgumentError("role must be one of the built-in roles: " + codesText());
}

BuiltInRole BuiltInRole::fromCode(std::optional<std::string_view> value) {
    if (!value || util::isBlank(*value)) {
        throw util::ArgumentError("roleCode is required");
    }
    const std::string normalized = normalize(*value);
    for (const BuiltInRole role : values()) {
        // Names are not considered here, so "admin" is refused although fromCliValue takes it.
        if (role.code() == normalized) {
            return role;
        }
    }
    throw util::ArgumentError("roleCode must be one of the built-in roles: " + codesText());
}

bool BuiltInRole::isBuiltInCode(std::optional<std::string_view> value) noexcept {
    if (!value) {
        return false;
    }
    try {
        const std::string normalized = normalize(*value);
        // Searches codeSet, not the table, so both must hold the same codes to agree with
        // fromCode. Blank text normalizes to a string that is not in the set and gives false.
        return std::find(codeSet.begin(), codeSet.end(), normalized) != codeSet.end();
    } catch (...) {
        // Case mapping can only fail when memory runs out; a code it cannot map is
        // not a built-in one.
        return false;
    }
}

std::string_view BuiltInRole::name() const {
    return texts[ordinal()].name;
}

std::string_view BuiltInRole::code() const {
    return texts[ordinal()].code;
}

std::string_view BuiltInRole::displayName() const {
    return texts[ordinal()].displayName;
}

std::string_view BuiltInRole::description() const {
    return texts[ordinal()].description;
}

std::ostream& operator<<(std::ostream& out, BuiltInRole role) {
    return out << role.code();
}

}  // namespace keldrow::auth::api
