// The operations on the server's authentication paths (/api/v1/auth/) and its
// user administration paths (/api/v1/users).
#include "client/KeldrowClient.h"

namespace keldrow::client {

namespace {

// Builds each authentication or user request, sends it and decodes the answer, holding no state
// between calls. A method joins its path to the base address, wraps body and token into a request,
// then hands it to sendJson when an answer body is expected or to sendNoContent when none is. The
// account edits and the two logouts also pass their request through changing before it is sent.
// Tokens are arguments and results here, so the caller keeps what login or refresh returned and
// supplies it to later calls.
constexpr std::string_view usersPath = "/api/v1/users";

// The id needs no encoding, because the text form of a UUID holds just hex digits and hyphens.
std::string userPath(const util::Uuid& userId) {
    return std::string(usersPath) + "/" + userId.toString();
}

// The name is free text and goes through encode, while the tail is appended as it stands and must
// bring its own leading slash. For the tail "/credentials/state" the result is "/api/v1/users/",
// the encoded name, then "/credentials/state".
std::string userNamePath(std::string_view username, std::string_view tail) {
    return std::string(usersPath) + "/" + KeldrowClient::encode(username) + std::string(tail);
}

}  // namespace

// Serves the operations whose path and token say everything, such as logoutAll and
// resetUserCredential. The method set by authorizedRequest is overwritten, while the content type
// is appended after the headers already there.
HttpRequest KeldrowClient::emptyJsonPost(const HttpTarget& url, std::string_view accessToken) const {
    HttpRequest request = authorizedRequest(url, accessToken);
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    // The body is a zero-length string, not an empty JSON object, even though the content type
    // says JSON.
    request.body = std::string();
    return request;
}

// No bearer token exists yet, so nullopt takes its place and the credentials travel in the JSON
// body.
std::optional<AuthTokenResponse> KeldrowClient::login(const BaseUrl& baseUrl, std::string_view username,
                                                      const util::SecretString& password) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, "/api/v1/auth/token");
    const AuthTokenRequest body{std::string(username), password, "CLI"};
    return sendJson<AuthTokenResponse>(jsonRequest("POST", url, body, std::nullopt));
}

// The refresh token in the body stands in for the access token, so this call works without a
// bearer token.
std::optional<AuthTokenResponse> KeldrowClient::refresh(const BaseUrl& baseUrl,
                                                        const util::SecretString& refreshToken) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, "/api/v1/auth/refresh");
    const AuthRefreshRequest body{refreshToken};
    return sendJson<AuthTokenResponse>(jsonRequest("POST", url, body, std::nullopt));
}

// Both tokens are needed: the access token authorizes the request and the refresh token travels in
// the body, in the same record that refresh sends.
void KeldrowClient::logout(const BaseUrl& baseUrl, std::string_view accessToken,
                           const util::SecretString& refreshToken) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, "/api/v1/auth/logout");
    const AuthRefreshRequest body{refreshToken};
    sendNoContent(changing(jsonRequest("POST", url, body, accessToken)));
}

void KeldrowClient::logoutAll(const BaseUrl& baseUrl, std::string_view accessToken) const {
    const BaseUrl& base = baseUrl;
    sendNoContent(changing(emptyJsonPost(endpoint(base, "/api/v1/auth/logout-all"), accessToken)));
}

std::optional<PingResponse> KeldrowClient::ping(const BaseUrl& baseUrl, std::string_view accessToken) const {
    return sendJson<PingResponse>(get(baseUrl, "/api/v1/auth/ping", accessToken));
}

std::optional<auth::api::CurrentUserResponse> KeldrowClient::currentUser(const BaseUrl& baseUrl,
                                                                         std::string_view accessToken) const {
    return sendJson<auth::api::CurrentUserResponse>(get(baseUrl, "/api/v1/auth/me", accessToken));
}

// Takes no token, so a caller can fetch the key before any login.
std::optional<JwtVerifierPublicKeyResponse> KeldrowClient::fetchJwtVerifierPublicKey(
    const BaseUrl& baseUrl) const {
    const BaseUrl& base = baseUrl;
    return sendJson<JwtVerifierPublicKeyResponse>(
        unauthorizedRequest(endpoint(base, "/api/v1/auth/public-key")));
}

void KeldrowClient::changePassword(const BaseUrl& baseUrl, std::string_view accessToken,
                                   const AuthPasswordChangeRequest& request) const {
    const BaseUrl& base = baseUrl;
    sendNoContent(jsonRequest("POST", endpoint(base, "/api/v1/auth/password/change"), request, accessToken));
}

std::optional<std::vector<auth::api::UserAccountResponse>> KeldrowClient::listUsers(
    const BaseUrl& baseUrl, std::string_view accessToken) const {
    return sendJson<std::vector<auth::api::UserAccountResponse>>(get(baseUrl, usersPath, accessToken));
}

// The answer is the issued one-time credential, not the account, so a caller that drops it loses
// what this call returned.
std::optional<auth::api::OneTimeCredentialIssueResponse> KeldrowClient::createUser(
    const BaseUrl& baseUrl, std::string_view accessToken, const auth::api::CreateUserRequest& request) const {
    const BaseUrl& base = baseUrl;
    return sendJson<auth::api::OneTimeCredentialIssueResponse>(
        changing(jsonRequest("POST", endpoint(base, usersPath), request, accessToken)));
}

std::optional<auth::api::UserAccountResponse> KeldrowClient::updateUser(
    const BaseUrl& baseUrl, std::string_view accessToken, const util::Uuid& userId,
    const auth::api::UpdateUserRequest& request) const {
    const BaseUrl& base = baseUrl;
    return sendJson<auth::api::UserAccountResponse>(
        changing(jsonRequest("PUT", endpoint(base, userPath(userId)), request, accessToken)));
}

// This DELETE carries a JSON body, so it is built by jsonRequest like the POST and PUT calls.
void KeldrowClient::deleteUser(const BaseUrl& baseUrl, std::string_view accessToken, const util::Uuid& userId,
                               const auth::api::DeleteUserRequest& request) const {
    const BaseUrl& base = baseUrl;
    sendNoContent(changing(jsonRequest("DELETE", endpoint(base, userPath(userId)), request, accessToken)));
}

// Uses the "/role" path below the account, apart from the PUT on the account itself that
// updateUser sends.
std::optional<auth::api::UserAccountResponse> KeldrowClient::assignUserRole(
    const BaseUrl& baseUrl, std::string_view accessToken, const util::Uuid& userId,
    const auth::api::AssignUserRoleRequest& request) const {
    const BaseUrl& base = baseUrl;
    return sendJson<auth::api::UserAccountResponse>(
        changing(jsonRequest("PUT", endpoint(base, userPath(userId) + "/role"), request, accessToken)));
}

// The credential operations address the account by username, where the edits above use its UUID.
std::optional<auth::api::CredentialStateViewResponse> KeldrowClient::getUserCredentialState(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view username) const {
    return sendJson<auth::api::CredentialStateViewResponse>(
        get(baseUrl, userNamePath(username, "/credentials/state"), accessToken));
}

// Answers with the same record type as createUser, so a caller can handle both credentials alike.
std::optional<auth::api::OneTimeCredentialIssueResponse> KeldrowClient::resetUserCredential(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view username) const {
    const BaseUrl& base = baseUrl;
    return sendJson<auth::api::OneTimeCredentialIssueResponse>(
        changing(emptyJsonPost(endpoint(base, userNamePath(username, "/credentials/reset")), accessToken)));
}

}  // namespace keldrow::client
