/*
 * Checks how account, current user and credential responses are read from JSON, and how user
 * requests and text forms are written. Tables of documents cover what decoding accepts and
 * refuses, where std::nullopt marks a document that must be accepted. The other tests look at the
 * values themselves: what a missing member turns into, whether equality and hashing agree, the
 * order in which members are written, and the masking of the one-time credential.
 */
#include "auth/api/UserAccountResponse.h"

#include <gtest/gtest.h>

#include "support/JsonCases.h"

namespace keldrow::auth::api {
namespace {

using testing::invalid;
using testing::JsonCase;

// Sets all twelve members, with updatedBy as an explicit null, so one document covers both a
// present and a null actor. The code role_custom shows that role codes are not limited to the
// built-in ones. AbsentValuesFollowTheirKind relies on these values too.
const std::string accountJson = R"({
    "id": "0f8fad5b-d9cb-469f-a165-70867728950e", "version": 4, "username": "alice", "displayName": "Alice",
    "email": "alice@example.test", "status": "ACTIVE", "createdAt": "2026-01-02T03:04:05Z",
    "updatedAt": "2026-01-03T03:04:05.5Z", "roleCodes": ["role_admin", "role_custom"], "protectedAccount": true,
    "createdBy": {"id": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "username": "root"}, "updatedBy": null})";

TEST(UserAccountResponseTest, DecodesAnswers) {
    // Members may be missing, but an unknown one such as tenant is refused. The actors are the
    // exception: an actor must be an object, yet its members are free. Values are not converted
    // between kinds, so a version given as the text "4" fails.
    testing::expectDecoding<UserAccountResponse>({
        {"full account", accountJson, std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"actor with any members", R"({"createdBy": {"a": 1, "b": [true], "c": {"d": null}}})", std::nullopt},
        {"extra property", R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "tenant": "x"})", invalid},
        {"actor that is not an object", R"({"updatedBy": "root"})", invalid},
        {"role code that is not text", R"({"roleCodes": [1]})", invalid},
        {"version as text", R"({"version": "4"})", invalid},
        {"malformed id", R"({"id": "0f8fad5b"})", invalid},
    });
    testing::expectDecoding<CurrentUserResponse>({
        {"full user",
         R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "username": "a", "displayName": "A", "email": "e",
             "status": "ACTIVE", "roleCodes": ["role_viewer"], "permissions": ["cert:read", "cert:list"],
             "protectedAccount": false})",
         std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"permissions as an object", R"({"permissions": {}})", invalid},
        {"extra property", R"({"roles": []})", invalid},
    });
    testing::expectDecoding<OneTimeCredentialIssueResponse>({
        {"issued credential",
         R"({"userId": "0f8fad5b-d9cb-469f-a165-70867728950e", "username": "a", "credentialState": "TEMPORARY",
             "oneTimeCredential": "Xy7!", "credentialIssuedAt": "2026-01-02T03:04:05Z",
             "credentialExpiresAt": "2026-01-03T03:04:05Z", "passwordChangeRequired": true})",
         std::nullopt},
        {"extra property", R"({"password": "x"})", invalid},
    });
    // Null is accepted where a value may be missing, but a number written as text is still
    // refused.
    testing::expectDecoding<CredentialStateViewResponse>({
        {"no expiry yet", R"({"expired": false, "expiresInSeconds": null, "credentialIssuedAt": null})",
         std::nullopt},
        {"expiry as text", R"({"expiresInSeconds": "10"})", invalid},
        {"extra property", R"({"state": "x"})", invalid},
    });
}

// A missing member stays empty if its field is optional; otherwise it takes the zero value, 0 for
// version and false for protectedAccount. A decoded version of 0 therefore does not prove that the
// document had one.
TEST(UserAccountResponseTest, AbsentValuesFollowTheirKind) {
    const auto account = util::readJsonText<UserAccountResponse>(R"({"username": "a"})");
    EXPECT_FALSE(account.roleCodes);  // no list, not an empty one
    EXPECT_EQ(account.version, 0);
    EXPECT_FALSE(account.protectedAccount);
    EXPECT_FALSE(account.createdBy);

    const auto read = util::readJsonText<UserAccountResponse>(accountJson);
    EXPECT_EQ(read.roleCodes, (std::vector<std::string>{"role_admin", "role_custom"}));
    // An actor keeps its JSON members as they came, so they are looked up by name and not through
    // fields.
    EXPECT_EQ(read.createdBy->members()["username"], "root");
    EXPECT_FALSE(read.updatedBy);

    // Permissions form a set, so "b", "a", "b" collapses to two entries, whereas role codes are a
    // list that keeps its order.
    const auto user = util::readJsonText<CurrentUserResponse>(R"({"permissions": ["b", "a", "b"]})");
    EXPECT_EQ(user.permissions, (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(user.roleCodes);
    EXPECT_FALSE(util::readJsonText<CurrentUserResponse>("{}").permissions);

    const auto state = util::readJsonText<CredentialStateViewResponse>(R"({"expired": false})");
    EXPECT_FALSE(state.expiresInSeconds);
    // Zero seconds is a real value and must not be confused with the absent one above.
    EXPECT_EQ(util::readJsonText<CredentialStateViewResponse>(R"({"expiresInSeconds": 0})").expiresInSeconds,
              0);
}

TEST(UserAccountResponseTest, TenFieldAccountHasNoActors) {
    // Gives the first ten members only; the two actors that follow them must come out absent, just
    // as if they had been set to std::nullopt.
    const UserAccountResponse ten{util::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
                                  1,
                                  "a",
                                  "A",
                                  "e",
                                  "ACTIVE",
                                  std::nullopt,
                                  std::nullopt,
                                  std::vector<std::string>{"role_viewer"},
                                  false};
    UserAccountResponse twelve = ten;
    twelve.createdBy = std::nullopt;
    twelve.updatedBy = std::nullopt;
    EXPECT_EQ(ten, twelve);
    // Equal accounts must have equal hashes, or unordered containers would treat them as different
    // keys.
    EXPECT_EQ(std::hash<UserAccountResponse>()(ten), std::hash<UserAccountResponse>()(twelve));
    // An actor without members is still present, so it differs from no actor at all.
    twelve.createdBy = UserActorResponse(util::Json::object());
    EXPECT_NE(ten, twelve);
}

TEST(UserAccountResponseTest, WritesRequestsInFieldOrder) {
    testing::expectWrites(CreateUserRequest{"bob", "Bob", "bob@example.test", "role_viewer"},
                       R"({"username":"bob","displayName":"Bob","email":"bob@example.test",)"
                       R"("roleCode":"role_viewer"})");
    // Absent fields are written as null in their usual place, not dropped.
    testing::expectWrites(UpdateUserRequest{7, "Bob", std::nullopt, std::nullopt},
                       R"({"expectedVersion":7,"displayName":"Bob","email":null,"status":null})");
    testing::expectWrites(DeleteUserRequest{3, "left the team"},
                       R"({"expectedVersion":3,"reason":"left the team"})");
}

TEST(UserAccountResponseTest, TextFormsMaskTheCredential) {
    const auto issued = util::readJsonText<OneTimeCredentialIssueResponse>(
        R"({"username": "a", "oneTimeCredential": "Xy7-secret", "passwordChangeRequired": true})");
    EXPECT_EQ(issued.oneTimeCredential->reveal(), "Xy7-secret");
    const std::string text = util::toText(issued);
    // Searched for on its own, so that a later edit of the full text expected below cannot let the
    // credential slip in unnoticed.
    EXPECT_EQ(text.find("Xy7-secret"), std::string::npos);
    EXPECT_EQ(text,
              "OneTimeCredentialIssueResponse[userId=null, username=a, credentialState=null, "
              "oneTimeCredential=****, credentialIssuedAt=null, credentialExpiresAt=null, "
              "passwordChangeRequired=true]");
    EXPECT_EQ(util::toText(DeleteUserRequest{3, std::nullopt}),
              "DeleteUserRequest[expectedVersion=3, reason=null]");
    const auto account = util::readJsonText<UserAccountResponse>(
        R"({"roleCodes": ["role_admin"], "createdBy": {"username": "root", "n": 1}})");
    // The actor prints its members in document order: username comes before n, which sorting by
    // name would reverse.
    EXPECT_EQ(
        util::toText(account),
        "UserAccountResponse[id=null, version=0, username=null, displayName=null, email=null, status=null, "
        "createdAt=null, updatedAt=null, roleCodes=[role_admin], protectedAccount=false, "
        "createdBy=UserActorResponse[username=root, n=1], updatedBy=null]");
}

}  // namespace
}  // namespace keldrow::auth::api
