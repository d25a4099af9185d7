#pragma once

// The bodies of user administration and of the caller's own identity. None of
// them checks or normalises anything: they hold what they are given.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/Record.h"

namespace keldrow::auth::api {

// The actor an account names as its creator or last editor. The members are the
// server's own; the client neither shows nor checks them, so any object is kept
// as it came.
class UserActorResponse {
  public:
    UserActorResponse() : members_(util::Json::object()) {}
    // Fails with ArgumentError unless `members` is a JSON object.
    explicit UserActorResponse(util::Json members);

    const util::Json& members() const { return members_; }

    std::string toString() const;

    bool operator==(const UserActorResponse&) const = default;

  private:
    util::Json members_;
};

// POST /api/v1/users.
struct CreateUserRequest {
    std::optional<std::string> username;
    std::optional<std::string> displayName;
    std::optional<std::string> email;
    std::optional<std::string> roleCode;  // a BuiltInRole code
    bool operator==(const CreateUserRequest&) const = default;
};
KELDROW_RECORD(CreateUserRequest, username, displayName, email, roleCode)

// PUT /api/v1/users/{id}: every field filled, the unchanged ones from the account
// as just read.
struct UpdateUserRequest {
    std::int64_t expectedVersion = 0;
    std::optional<std::string> displayName;
    std::optional<std::string> email;
    std::optional<std::string> status;  // "ACTIVE" or "DISABLED"
    bool operator==(const UpdateUserRequest&) const = default;
};
KELDROW_RECORD(UpdateUserRequest, expectedVersion, displayName, email, status)

// DELETE /api/v1/users/{id}, sent as the body of the DELETE.
struct DeleteUserRequest {
    std::int64_t expectedVersion = 0;
    std::optional<std::string> reason;
    bool operator==(const DeleteUserRequest&) const = default;
};
KELDROW_RECORD(DeleteUserRequest, expectedVersion, reason)

// One account as the server holds it. Built from the first ten fields alone, it
// has neither actor.
struct UserAccountResponse {
    std::optional<util::Uuid> id;
    std::int64_t version = 0;
    std::optional<std::string> username;
    std::optional<std::string> displayName;
    std::optional<std::string> email;
    std::optional<std::string> status;
    std::optional<util::Instant> createdAt;
    std::optional<util::Instant> updatedAt;
    std::optional<std::vector<std::string>> roleCodes;  // need not be built-in codes
    bool protectedAccount = false;                      // the configured bootstrap administrator
    std::optional<UserActorResponse> createdBy{};
    std::optional<UserActorResponse> updatedBy{};
    bool operator==(const UserAccountResponse&) const = default;
};
KELDROW_RECORD(UserAccountResponse, id, version, username, displayName, email, status, createdAt, updatedAt,
               roleCodes, protectedAccount, createdBy, updatedBy)

// GET /api/v1/auth/me.
struct CurrentUserResponse {
    std::optional<util::Uuid> id;
    std::optional<std::string> username;
    std::optional<std::string> displayName;
    std::optional<std::string> email;
    std::optional<std::string> status;
    std::optional<std::vector<std::string>> roleCodes;
    std::optional<std::set<std::string>> permissions;
    bool protectedAccount = false;
    bool operator==(const CurrentUserResponse&) const = default;
};
KELDROW_RECORD(CurrentUserResponse, id, username, displayName, email, status, roleCodes, permissions,
               protectedAccount)

// The answer of an account creation and of a credential reset; the credential is
// handed out once.
struct OneTimeCredentialIssueResponse {
    std::optional<util::Uuid> userId;
    std::optional<std::string> username;
    std::optional<std::string> credentialState;
    std::optional<util::SecretString> oneTimeCredential;
    std::optional<util::Instant> credentialIssuedAt;
    std::optional<util::Instant> credentialExpiresAt;
    bool passwordChangeRequired = false;
    bool operator==(const OneTimeCredentialIssueResponse&) const = default;
};
KELDROW_RECORD(OneTimeCredentialIssueResponse, userId, username, credentialState, oneTimeCredential,
               credentialIssuedAt, credentialExpiresAt, passwordChangeRequired)

// GET /api/v1/users/{user}/credentials/state.
struct CredentialStateViewResponse {
    std::optional<util::Uuid> userId;
    std::optional<std::string> username;
    std::optional<std::string> credentialState;
    std::optional<util::Instant> credentialIssuedAt;
    std::optional<util::Instant> credentialExpiresAt;
    bool expired = false;
    std::optional<std::int64_t> expiresInSeconds;
    std::optional<util::Instant> lastPasswordUpdatedAt;
    std::optional<std::string> recommendedAction;
    bool operator==(const CredentialStateViewResponse&) const = default;
};
KELDROW_RECORD(CredentialStateViewResponse, userId, username, credentialState, credentialIssuedAt,
               credentialExpiresAt, expired, expiresInSeconds, lastPasswordUpdatedAt, recommendedAction)

}  // namespace keldrow::auth::api

template <>
struct keldrow::util::JsonCodec<keldrow::auth::api::UserActorResponse> {
    static keldrow::auth::api::UserActorResponse read(const Json& json);
    static Json write(const keldrow::auth::api::UserActorResponse& actor);
};

template <>
struct std::hash<keldrow::auth::api::UserActorResponse> {
    std::size_t operator()(const keldrow::auth::api::UserActorResponse& actor) const noexcept {
        return std::hash<keldrow::util::Json>()(actor.members());
    }
};
