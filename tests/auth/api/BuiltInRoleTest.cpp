/*
 * Pins down the behaviour of BuiltInRole: the order and texts of its constants, how text is turned
 * into a role, and the code that an assignment request carries. The parsing tests run tables of
 * cases through one shared helper, which is handed the parser under test. The lookups differ in
 * what they accept: valueOf wants the exact constant name, fromCode a code in either case with
 * blanks around it, and fromCliValue the bare role name as well.
 */
#include "auth/api/BuiltInRole.h"

#include <gtest/gtest.h>

#include "auth/api/AssignUserRoleRequest.h"
#include "util/Errors.h"

namespace keldrow::auth::api {
namespace {

// This order is not that of values(), where ADMIN comes first, so the text cannot be rebuilt by
// walking the constants. The refusal messages and codesText() must match it to the character.
const std::string codesText = "[role_operator, role_viewer, role_admin]";
const std::string roleList = "role must be one of the built-in roles: " + codesText;
const std::string roleCodeList = "roleCode must be one of the built-in roles: " + codesText;

struct ParseCase {
    std::optional<std::string> input;
    std::optional<BuiltInRole> role;  // absent: refused with `message`
    std::string message;
};

// The quotes let a failure trace tell an empty or blank input from an absent one.
std::string label(const std::optional<std::string>& input) {
    return input ? "\"" + *input + "\"" : "<absent>";
}

// A case with a role compares only the result and ignores its message. A case without one must
// throw ArgumentError with exactly that message; an exception of an unrelated type leaves the
// helper and fails the whole test.
void expectParses(const std::vector<ParseCase>& cases,
                  BuiltInRole (*parse)(std::optional<std::string_view>)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(label(c.input));
        if (c.role) {
            EXPECT_EQ(parse(c.input), *c.role);
            continue;
        }
        try {
            parse(c.input);
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(BuiltInRoleTest, ConstantsCarryTheirTexts) {
    // Stops the test here on a wrong size, because the loop below indexes values() by the rows of
    // the table.
    ASSERT_EQ(BuiltInRole::values().size(), 3u);
    const std::vector<std::array<std::string_view, 4>> expected = {
        {"ADMIN", "role_admin", "Administrator", "Full Keldrow administration"},
        {"OPERATOR", "role_operator", "Operator", "User creation and non-destructive certificate operations"},
        {"VIEWER", "role_viewer", "Viewer", "Read-only certificate access"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const BuiltInRole role = BuiltInRole::values()[i];
        SCOPED_TRACE(role.name());
        EXPECT_EQ(role.ordinal(), i);
        EXPECT_EQ(role.name(), expected[i][0]);
        EXPECT_EQ(role.code(), expected[i][1]);
        EXPECT_EQ(role.displayName(), expected[i][2]);
        EXPECT_EQ(role.description(), expected[i][3]);
        EXPECT_EQ(BuiltInRole::valueOf(expected[i][0]), role);
    }
    // The text form is the code, not the constant name that valueOf takes.
    EXPECT_EQ(BuiltInRole(BuiltInRole::VIEWER).toString(), "role_viewer");
    EXPECT_EQ(BuiltInRole::codesText(), codesText);
    EXPECT_EQ(BuiltInRole::codes().size(), 3u);
    for (const std::string_view name : {"role_admin", "admin", "Admin", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(BuiltInRole::valueOf(name), util::ArgumentError);
    }
}

// An em space (U+2003) counts as blank, so two of them read as a missing role, while a no-break
// space (U+00A0) is kept as content and makes the value an unknown role.
TEST(BuiltInRoleTest, FromCliValueTakesCodesAndNames) {
    expectParses(
        {
            {" OPERATOR ", BuiltInRole::OPERATOR, ""},
            {"operator", BuiltInRole::OPERATOR, ""},
            {"role_operator", BuiltInRole::OPERATOR, ""},
            {"Role_Operator", BuiltInRole::OPERATOR, ""},
            {"viewer", BuiltInRole::VIEWER, ""},
            {"\tADMIN\n", BuiltInRole::ADMIN, ""},
            {std::nullopt, std::nullopt, "role is required"},
            {"", std::nullopt, "role is required"},
            {"   ", std::nullopt, "role is required"},
            {"\u2003\u2003", std::nullopt, "role is required"},
            {"superuser", std::nullopt, roleList},
            {"\u00a0\u00a0", std::nullopt, roleList},
            {"\u00a0admin", std::nullopt, roleList},
            {"role admin", std::nullopt, roleList},
        },
        &BuiltInRole::fromCliValue);
}

// Trimming and case folding work as for the command line, but a bare name such as "admin" is
// refused, and the messages speak of roleCode.
TEST(BuiltInRoleTest, FromCodeTakesCodesOnly) {
    expectParses(
        {
            {" ROLE_ADMIN ", BuiltInRole::ADMIN, ""},
            {"role_viewer", BuiltInRole::VIEWER, ""},
            {"Role_Operator", BuiltInRole::OPERATOR, ""},
            {"admin", std::nullopt, roleCodeList},
            {"ADMIN", std::nullopt, roleCodeList},
            {std::nullopt, std::nullopt, "roleCode is required"},
            {"", std::nullopt, "roleCode is required"},
            {" \t ", std::nullopt, "roleCode is required"},
        },
        &BuiltInRole::fromCode);
}

// Absent text and bytes that are not valid UTF-8 must also give a plain false.
TEST(BuiltInRoleTest, IsBuiltInCodeNeverThrows) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {" role_viewer", true},
        {"ROLE_VIEWER", true},
        {"role_admin\n", true},
        {"admin", false},
        {"", false},
        {std::nullopt, false},
        {"   ", false},
        {"\u00a0role_admin", false},
        {"role_root", false},
        {std::string("\xff\xfe"), false},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(label(input));
        EXPECT_EQ(BuiltInRole::isBuiltInCode(input), expected);
    }
}

TEST(BuiltInRoleTest, AssignmentBodyCarriesTheCode) {
    const AssignUserRoleRequest request{std::string(BuiltInRole(BuiltInRole::OPERATOR).code())};
    EXPECT_EQ(util::writeJson(request).dump(), R"({"roleCode":"role_operator"})");
    EXPECT_EQ(util::toText(request), "AssignUserRoleRequest[roleCode=role_operator]");
    // An absent code is written as null and the member is not left out.
    EXPECT_EQ(util::writeJson(AssignUserRoleRequest{}).dump(), R"({"roleCode":null})");
    EXPECT_EQ(util::toText(AssignUserRoleRequest{}), "AssignUserRoleRequest[roleCode=null]");
}

}  // namespace
}  // namespace keldrow::auth::api
