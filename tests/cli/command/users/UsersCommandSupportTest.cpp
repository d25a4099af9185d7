#include "cli/command/users/UsersCommandSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/ConsoleRows.h"
#include "cli/FakeConsole.h"
#include "client/KeldrowHttpException.h"
#include "util/Errors.h"

namespace keldrow::cli::command::users {
namespace {

using auth::api::UserAccountResponse;
using testing::row;

std::string failureOf(const std::function<void()>& check) {
    try {
        check();
    } catch (const util::ArgumentError& refused) {
        return refused.what();
    }
    return "accepted";
}

TEST(UsersCommandSupportTest, RequiredTrimsAndRefusesBlankValues) {
    EXPECT_EQ(UsersCommandSupport::required(std::string("  Ann Lee \t"), "display name"), "Ann Lee");
    for (const std::optional<std::string>& blank :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t\n"),
          std::optional<std::string>("\u3000")}) {
        EXPECT_EQ(failureOf([&] { UsersCommandSupport::required(blank, "display name"); }),
                  "display name must not be blank");
    }
}

TEST(UsersCommandSupportTest, EmailNeedsOneAtSignAndADotAfterIt) {
    struct Case {
        std::string value;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {" a@b.c ", "accepted"},
        {"ann.lee@mail.example.org", "accepted"},
        {"a@b.", "email must be a valid email address"},
        {"a@.c", "email must be a valid email address"},
        {"a@bc", "email must be a valid email address"},
        {"@b.c", "email must be a valid email address"},
        {"a b@c.d", "email must be a valid email address"},
        {"a@b@c.d", "email must be a valid email address"},
        {"a@b.c\td", "email must be a valid email address"},
        {"", "email must not be blank"},
        {"   ", "email must not be blank"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf([&] { UsersCommandSupport::email(c.value); }), c.outcome) << c.value;
    }
    EXPECT_EQ(UsersCommandSupport::email(std::string(" a@b.c ")), "a@b.c");
}

TEST(UsersCommandSupportTest, ReasonCountsUtf16UnitsUpTo300) {
    EXPECT_EQ(UsersCommandSupport::deletionReason(" " + std::string(300, 'x') + " "), std::string(300, 'x'));
    EXPECT_EQ(failureOf([&] { UsersCommandSupport::deletionReason(std::string(301, 'x')); }),
              "reason must be 300 characters or fewer");
    // A character outside the Basic Multilingual Plane counts twice: 150 of them fill the limit.
    std::string wide;
    for (int i = 0; i < 150; ++i) {
        wide += "\U0001F600";
    }
    EXPECT_EQ(UsersCommandSupport::deletionReason(wide), wide);
    EXPECT_EQ(failureOf([&] { UsersCommandSupport::deletionReason(wide + "x"); }),
              "reason must be 300 characters or fewer");
    EXPECT_EQ(failureOf([&] { UsersCommandSupport::deletionReason(std::string("    ")); }),
              "reason must not be blank");
}

TEST(UsersCommandSupportTest, ConfirmationMustMatchExactly) {
    const std::string refused =
        "--confirm must exactly match the user identifier; no operation was attempted";
    EXPECT_EQ(failureOf([&] { UsersCommandSupport::requireConfirmation("alice", std::string("alice")); }),
              "accepted");
    for (const std::optional<std::string>& wrong :
         {std::optional<std::string>(), std::optional<std::string>("Alice"),
          std::optional<std::string>(" alice"), std::optional<std::string>("")}) {
        EXPECT_EQ(failureOf([&] { UsersCommandSupport::requireConfirmation("alice", wrong); }), refused);
    }
}

TEST(UsersCommandSupportTest, StatusCodeAcceptsTheTwoWordsInAnyCase) {
    EXPECT_EQ(UsersCommandSupport::statusCode(" active "), "ACTIVE");
    EXPECT_EQ(UsersCommandSupport::statusCode("Disabled"), "DISABLED");
    for (const char* wrong : {"", "  ", "locked", "act ive"}) {
        EXPECT_EQ(failureOf([&] { UsersCommandSupport::statusCode(wrong); }),
                  "status must be active or disabled")
            << wrong;
    }
}

UserAccountResponse account(std::string id, std::string username, std::int64_t version = 1) {
    UserAccountResponse user;
    user.id = util::Uuid::parse(id);
    user.username = std::move(username);
    user.version = version;
    return user;
}

TEST(UsersCommandSupportTest, FindUserComparesIdsAsValuesAndNamesExactly) {
    const std::string first = "3f2b8c1e-0d4a-4b6e-9a7f-1c2d3e4f5a6b";
    const std::string second = "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    // The second account's user name has the form of the first's id.
    const std::vector<UserAccountResponse> users{account(first, "alice", 1), account(second, first, 2),
                                                 account("00000000-0000-4000-8000-000000000003", "alice", 3)};
    EXPECT_EQ(UsersCommandSupport::findUser(users, first).version, 1);
    EXPECT_EQ(UsersCommandSupport::findUser(users, "3F2B8C1E-0D4A-4B6E-9A7F-1C2D3E4F5A6B").version, 1);
    EXPECT_EQ(UsersCommandSupport::findUser(users, second).version, 2);
    EXPECT_EQ(UsersCommandSupport::findUser(users, "alice").version, 1);  // the first of duplicates
    for (const char* missing : {"Alice", " alice", "alice ", "00000000-0000-4000-8000-000000000009"}) {
        EXPECT_EQ(failureOf([&] { UsersCommandSupport::findUser(users, missing); }),
                  std::string("No active user found for ") + missing);
    }
}

TEST(UsersCommandSupportTest, ProtectedAccountIsKnownByItsFlagAlone) {
    UserAccountResponse admin = account("3f2b8c1e-0d4a-4b6e-9a7f-1c2d3e4f5a6b", "admin");
    EXPECT_EQ(failureOf([&] { UsersCommandSupport::requireUnprotected(admin); }), "accepted");
    UserAccountResponse other = account("8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "someone");
    other.protectedAccount = true;
    EXPECT_EQ(failureOf([&] { UsersCommandSupport::requireUnprotected(other); }),
              "The configured bootstrap administrator is protected from mutation");
}

TEST(UsersCommandSupportTest, UserBlockShowsRolesAndStatusInWords) {
    testing::ConsoleCapture capture;
    UserAccountResponse user = account("3F2B8C1E-0D4A-4B6E-9A7F-1C2D3E4F5A6B", "ops", 7);
    user.displayName = "Ops Person";
    user.email = "ops@example.org";
    user.status = "DISABLED";
    user.roleCodes = std::vector<std::string>{"role_operator", "team_lead"};
    UsersCommandSupport::display(user);
    user.roleCodes = std::vector<std::string>{};
    user.protectedAccount = true;
    UsersCommandSupport::display(user);
    const std::string block = "User\n----\n" + row("Username", "ops") + row("Display Name", "Ops Person") +
                              row("Email", "ops@example.org") +
                              row("ID", "3f2b8c1e-0d4a-4b6e-9a7f-1c2d3e4f5a6b") + row("Status", "Disabled");
    EXPECT_EQ(capture.console.out(), block + row("Role", "Operator, Team Lead") + row("Version", "7") +
                                         row("Protected Account", "No") + block + row("Role", "<none>") +
                                         row("Version", "7") + row("Protected Account", "Yes"));
}

TEST(UsersCommandSupportTest, CredentialStateSpellsOutAbsentValues) {
    testing::ConsoleCapture capture;
    auth::api::CredentialStateViewResponse state;
    state.userId = util::Uuid::parse("3f2b8c1e-0d4a-4b6e-9a7f-1c2d3e4f5a6b");
    state.username = "ops";
    state.credentialState = "ACTIVE";
    state.recommendedAction = "No action required.";
    UsersCommandSupport::display(state);
    const std::string out = capture.console.out();
    EXPECT_NE(out.find(row("User ID", "3f2b8c1e-0d4a-4b6e-9a7f-1c2d3e4f5a6b")), std::string::npos);
    EXPECT_NE(out.find(row("Credential State", "ACTIVE")), std::string::npos);
    EXPECT_NE(out.find(row("Credential Issued At", "null")), std::string::npos);
    EXPECT_NE(out.find(row("Expires In Seconds", "null")), std::string::npos);
    EXPECT_NE(out.find(row("Last Password Updated At", "null")), std::string::npos);
    EXPECT_NE(out.find(row("Expired", "No")), std::string::npos);
}

client::KeldrowHttpException refusal(int status) {
    return client::KeldrowHttpException("PUT", "/api/v1/users/x", status, "corr-409", "VERSION_CONFLICT",
                                        "stale");
}

TEST(UsersCommandSupportTest, FrameTurnsAConflictIntoItsWarningOnlyWhenGivenOne) {
    testing::ConsoleCapture capture;
    console::CliUx::resetRunStatus();
    UsersCommandSupport::runGuarded("User disable failed", "test.users", "no disable was applied",
                                    [] { throw refusal(409); });
    EXPECT_EQ(capture.console.out(), "no disable was applied\n" + row("Correlation ID", "corr-409"));
    EXPECT_EQ(capture.console.err(), "");
    EXPECT_TRUE(console::CliUx::runFailed());

    // Another status, or a 409 where no warning is given, goes to the failure sink.
    for (const auto& [status, warning] : std::vector<std::pair<int, std::optional<std::string_view>>>{
             {403, "no disable was applied"}, {409, std::nullopt}}) {
        capture.console.clear();
        console::CliUx::resetRunStatus();
        UsersCommandSupport::runGuarded("User role assignment failed", "test.users", warning,
                                        [status = status] { throw refusal(status); });
        EXPECT_NE(capture.console.err().find("[correlationId=corr-409]"), std::string::npos) << status;
        EXPECT_TRUE(console::CliUx::runFailed());
    }
    console::CliUx::resetRunStatus();
    EXPECT_THROW(UsersCommandSupport::runGuarded("User listing failed", "test.users", std::nullopt,
                                                 [] { throw std::bad_alloc(); }),
                 std::bad_alloc);
}

}  // namespace
}  // namespace keldrow::cli::command::users
