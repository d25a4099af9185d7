#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/api/AssignUserRoleRequest.h"
#include "auth/api/UserAccountResponse.h"
#include "cert/api/audit/CertificateAuditEntry.h"
#include "cert/api/contract/intermediate/IntermediateCurrentResponse.h"
#include "cert/api/contract/intermediate/IntermediateHistoryResponse.h"
#include "cert/api/contract/intermediate/IntermediatePendingRequestsResponse.h"
#include "cert/api/contract/intermediate/IntermediateProvisioningResponse.h"
#include "cert/api/contract/intermediate/IntermediateRetireRequest.h"
#include "cert/api/contract/intermediate/IntermediateSignedImportResponse.h"
#include "cert/api/contract/inventory/CaCertificateInventoryResponse.h"
#include "cert/api/contract/leaf/LeafGenerateRequest.h"
#include "cert/api/contract/leaf/LeafListResponse.h"
#include "cert/api/contract/leaf/LeafRevokeRequest.h"
#include "cert/api/contract/root/RootCaSetupRequest.h"
#include "cert/api/contract/root/RootCaSetupResponse.h"
#include "cert/api/contract/root/RootCertificateResponse.h"
#include "cert/api/contract/root/RootRetireRequest.h"
#include "cert/api/contract/scope/PkiScope.h"
#include "client/ApplicationCaStatusResponse.h"
#include "client/AuthTokenResponse.h"
#include "client/BaseUrl.h"
#include "client/DeviceAuthorizationStartResponse.h"
#include "client/JwtVerifierPublicKeyResponse.h"
#include "client/KeldrowClientException.h"
#include "client/KeldrowHttpTransport.h"
#include "client/LeafArtifactDownload.h"
#include "client/PingResponse.h"
#include "util/Record.h"
#include "util/Secret.h"
#include "util/UriReference.h"

namespace keldrow::client {

namespace contract = cert::api::contract;

// The single client of the PKI server's REST API. Every server operation of the
// program is one of its operations; they share the request pipeline below: one
// correlation id per request, up to three attempts for idempotent methods after
// I/O failures, refusals mapped to KeldrowHttpException, answers decoded through
// the wire records.
class KeldrowClient {
  public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    // One poll of the device-code token endpoint: the tokens when the server
    // granted them, else its OAuth error with the status it answered.
    struct DeviceTokenPollResult {
        std::optional<AuthTokenResponse> tokens;
        std::optional<OAuthErrorResponse> error;
        std::int32_t statusCode = 0;  // 200 for every answer below 400
        bool operator==(const DeviceTokenPollResult&) const = default;
    };

    static constexpr std::chrono::milliseconds retryPause{800};

    // Fails with ArgumentError for a time-out that is not positive or under 10 s.
    KeldrowClient(KeldrowHttpTransport& transport, std::chrono::milliseconds requestTimeout,
                  Sleeper sleeper = nullptr);

    std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }

    // --- the server operations ---
    //
    // Each is one call: the base URL is checked, the request built and sent, and
    // the answer decoded into its record. A JSON operation returns none when the
    // server answered the JSON literal null; a download returns the raw body,
    // never empty. Operations marked "bearer" refuse a blank access token before
    // sending; the others that take a token add the Authorization header only
    // when it is not blank. UUIDs go into paths in lower case, texts
    // form-encoded. Failures are those of the pipeline (and the few that
    // generateLeaf adds), and reach the caller unchanged.

    // GET /api/v1/cert/application-ca/status, scope in the query; bearer.
    virtual std::optional<ApplicationCaStatusResponse> applicationCaStatus(
        const BaseUrl& baseUrl, std::string_view accessToken, const contract::scope::PkiScope& scope) const;
    // GET /api/v1/cert/application-ca/root, scope in the query; bearer.
    virtual std::optional<contract::root::RootCertificateResponse> applicationRoot(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
        std::string_view environment) const;
    // PUT /api/v1/users/{userId}/role.
    virtual std::optional<auth::api::UserAccountResponse> assignUserRole(
        const BaseUrl& baseUrl, std::string_view accessToken, const util::Uuid& userId,
        const auth::api::AssignUserRoleRequest& request) const;
    // GET /api/v1/cert/inventory, scope in the query; bearer.
    virtual std::optional<contract::inventory::CaCertificateInventoryResponse> caCertificateInventory(
        const BaseUrl& baseUrl, std::string_view accessToken, const contract::scope::PkiScope& scope) const;
    // POST /api/v1/auth/password/change; any status below 400 is success.
    virtual void changePassword(const BaseUrl& baseUrl, std::string_view accessToken,
                                const AuthPasswordChangeRequest& request) const;
    // POST /api/v1/cert/application-ca/complete, acknowledging the encrypted
    // export of the Root key. An absent scope is the default one; a negative
    // version fails with ArgumentError before anything is sent.
    virtual std::optional<ApplicationCaStatusResponse> completeApplicationRootSetup(
        const BaseUrl& baseUrl, std::string_view accessToken,
        const std::optional<contract::scope::PkiScope>& scope, std::int64_t expectedVersion) const;
    // POST /api/v1/cert/intermediates/requests.
    virtual std::optional<contract::intermediate::IntermediateProvisioningResponse> createIntermediateRequest(
        const BaseUrl& baseUrl, std::string_view accessToken,
        const contract::intermediate::IntermediateProvisioningRequest& request) const;
    // POST /api/v1/users; the answer holds the one-time credential.
    virtual std::optional<auth::api::OneTimeCredentialIssueResponse> createUser(
        const BaseUrl& baseUrl, std::string_view accessToken,
        const auth::api::CreateUserRequest& request) const;
    // GET /api/v1/cert/intermediates/current, scope in the query; bearer.
    virtual std::optional<contract::intermediate::IntermediateCurrentResponse> currentIntermediate(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
        std::string_view environment) const;
    // GET /api/v1/auth/me; bearer.
    virtual std::optional<auth::api::CurrentUserResponse> currentUser(const BaseUrl& baseUrl,
                                                                      std::string_view accessToken) const;
    // DELETE /api/v1/users/{userId} with a JSON body; any status below 400 is success.
    virtual void deleteUser(const BaseUrl& baseUrl, std::string_view accessToken, const util::Uuid& userId,
                            const auth::api::DeleteUserRequest& request) const;
    // GET /api/v1/cert/application-ca/root/certificate, scope in the query; bearer.
    virtual std::string downloadApplicationRootCertificate(const BaseUrl& baseUrl,
                                                           std::string_view accessToken,
                                                           std::string_view team,
                                                           std::string_view environment) const;
    // GET /api/v1/cert/intermediates/current/certificate, scope in the query; bearer.
    virtual std::string downloadIntermediateCertificate(const BaseUrl& baseUrl, std::string_view accessToken,
                                                        std::string_view team,
                                                        std::string_view environment) const;
    // GET /api/v1/cert/intermediates/current/chain, scope in the query; bearer.
    virtual std::string downloadIntermediateChain(const BaseUrl& baseUrl, std::string_view accessToken,
                                                  std::string_view team, std::string_view environment) const;
    // POST /api/v1/cert/leaves/{issuanceId}/artifact: the ZIP archive anew. An
    // absent password is sent as null. A successful answer that is empty, or cut
    // off after its status line, fails with KeldrowIssuedLeafException.
    virtual std::string downloadLeafArtifact(const BaseUrl& baseUrl, std::string_view accessToken,
                                             const util::Uuid& issuanceId,
                                             std::optional<std::string_view> outputProfile,
                                             const std::optional<util::SecretString>& pkcs12Password) const;
    // GET /api/v1/cert/leaves/{issuanceId}/certificate; bearer.
    virtual std::string downloadLeafCertificate(const BaseUrl& baseUrl, std::string_view accessToken,
                                                const util::Uuid& issuanceId) const;
    // GET /api/v1/cert/leaves/{issuanceId}/chain; bearer.
    virtual std::string downloadLeafChain(const BaseUrl& baseUrl, std::string_view accessToken,
                                          const util::Uuid& issuanceId) const;
    // POST /oauth/token, one poll of the device authorization grant. A refusal
    // is no failure here: it comes back as the OAuth error and its status. A
    // body that does not decode fails with KeldrowClientException.
    virtual DeviceTokenPollResult exchangeDeviceCode(const BaseUrl& baseUrl, std::string_view clientId,
                                                     const util::SecretString& deviceCode) const;
    // GET /api/v1/auth/public-key, without a token.
    virtual std::optional<JwtVerifierPublicKeyResponse> fetchJwtVerifierPublicKey(
        const BaseUrl& baseUrl) const;
    // POST /api/v1/cert/leaves/generate: the new leaf's artifact archive and the
    // issuance id of the answer's X-Keldrow-Issuance-Id header. Sent once. An
    // answer with a valid id but no body, or that stalled or broke off anywhere
    // after naming it (in its head or its body, in TLS too), fails with
    // KeldrowIssuedLeafException; a 2xx answer without a valid id, cut off or
    // not, with KeldrowUnidentifiedLeafException. `answered` is told as soon as
    // the answer shows either.
    virtual LeafArtifactDownload generateLeaf(const BaseUrl& baseUrl, std::string_view accessToken,
                                              const contract::leaf::LeafGenerateRequest& request,
                                              const LeafIssuanceObserver& answered = {}) const;
    // GET /api/v1/users/{username}/credentials/state; bearer.
    virtual std::optional<auth::api::CredentialStateViewResponse> getUserCredentialState(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view username) const;
    // POST /api/v1/cert/intermediates/requests/{requestId}/signed.
    virtual std::optional<contract::intermediate::IntermediateSignedImportResponse> importSignedIntermediate(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view requestId,
        const contract::intermediate::IntermediateSignedImportRequest& request) const;
    // POST /api/v1/cert/intermediates/by-name/{name}/signed, scope in the query.
    virtual std::optional<contract::intermediate::IntermediateSignedImportResponse>
    importSignedIntermediateByName(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
        std::string_view environment, std::string_view name,
        const contract::intermediate::IntermediateSignedImportRequest& request) const;
    // GET /api/v1/cert/intermediates/history, scope in the query; bearer.
    virtual std::optional<contract::intermediate::IntermediateHistoryResponse> intermediateHistory(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
        std::string_view environment) const;
    // GET /api/v1/cert/audit/revocations, scope and limit in the query, in the
    // server's order; bearer. The limit is sent as given.
    virtual std::optional<std::vector<cert::api::audit::CertificateAuditEntry>> listCertificateRevocations(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
        std::string_view environment, std::int32_t limit) const;
    // GET /api/v1/cert/leaves, scope in the query; bearer.
    virtual std::optional<contract::leaf::LeafListResponse> listLeaves(const BaseUrl& baseUrl,
                                                                       std::string_view accessToken,
                                                                       std::string_view team,
                                                                       std::string_view environment) const;
    // GET /api/v1/users, in the server's order; bearer.
    virtual std::optional<std::vector<auth::api::UserAccountResponse>> listUsers(
        const BaseUrl& baseUrl, std::string_view accessToken) const;
    // POST /api/v1/auth/token with the channel "CLI", without a token.
    virtual std::optional<AuthTokenResponse> login(const BaseUrl& baseUrl, std::string_view username,
                                                   const util::SecretString& password) const;
    // POST /api/v1/auth/logout of the refresh token's session; any status below
    // 400 is success.
    virtual void logout(const BaseUrl& baseUrl, std::string_view accessToken,
                        const util::SecretString& refreshToken) const;
    // POST /api/v1/auth/logout-all, with no body; bearer.
    virtual void logoutAll(const BaseUrl& baseUrl, std::string_view accessToken) const;
    // GET /api/v1/cert/intermediates/requests, scope in the query, and the name
    // when it is given and not blank; bearer.
    virtual std::optional<contract::intermediate::IntermediatePendingRequestsResponse>
    pendingIntermediateRequests(const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
                                std::string_view environment, std::optional<std::string_view> name) const;
    // GET /api/v1/auth/ping; bearer.
    virtual std::optional<PingResponse> ping(const BaseUrl& baseUrl, std::string_view accessToken) const;
    // POST /api/v1/auth/refresh, without a token.
    virtual std::optional<AuthTokenResponse> refresh(const BaseUrl& baseUrl,
                                                     const util::SecretString& refreshToken) const;
    // POST /api/v1/users/{username}/credentials/reset, with no body; bearer.
    virtual std::optional<auth::api::OneTimeCredentialIssueResponse> resetUserCredential(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view username) const;
    // POST /api/v1/cert/application-ca/root/retire, the scope in the body as a
    // PkiScope of team and environment, whose refusal fails before sending.
    virtual std::optional<contract::root::RootRetireResponse> retireApplicationRoot(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
        std::string_view environment, std::int64_t expectedVersion, std::int64_t expectedFamilyVersion,
        std::optional<std::string_view> reason) const;
    // POST /api/v1/cert/intermediates/{intermediateId}/retire, scope in the query.
    virtual std::optional<contract::intermediate::IntermediateRetireResponse> retireIntermediate(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
        std::string_view environment, const util::Uuid& intermediateId, std::int64_t expectedVersion,
        std::int64_t expectedFamilyVersion, std::optional<std::string_view> reason) const;
    // POST /api/v1/cert/application-ca/root/revoke, built as the retirement.
    virtual std::optional<contract::root::RootRevokeResponse> revokeApplicationRoot(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
        std::string_view environment, std::int64_t expectedVersion, std::int64_t expectedFamilyVersion,
        std::optional<std::string_view> reason) const;
    // POST /api/v1/cert/intermediates/{intermediateId}/revoke, scope in the query.
    virtual std::optional<contract::intermediate::IntermediateRevokeResponse> revokeIntermediate(
        const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
        std::string_view environment, const util::Uuid& intermediateId, std::int64_t expectedVersion,
        std::int64_t expectedFamilyVersion, std::optional<std::string_view> reason) const;
    // POST /api/v1/cert/leaves/{issuanceId}/revoke; the leaf's scope is not sent.
    virtual std::optional<contract::leaf::LeafRevokeResponse> revokeLeaf(
        const BaseUrl& baseUrl, std::string_view accessToken, const util::Uuid& issuanceId,
        std::int64_t expectedVersion, std::optional<std::string_view> reason) const;
    // POST /api/v1/cert/application-ca/setup: the new Root's subject, trimmed. An
    // absent scope is the default one; a blank common name, or one of more than
    // 200 characters, fails with ArgumentError before anything is sent.
    virtual std::optional<contract::root::RootCaSetupResponse> setupApplicationRoot(
        const BaseUrl& baseUrl, std::string_view accessToken,
        const std::optional<contract::scope::PkiScope>& scope, std::optional<std::string_view> commonName,
        std::optional<std::string_view> organization,
        std::optional<std::string_view> organizationalUnit) const;
    // POST /oauth/device_authorization, form-encoded, without a token; a blank
    // scope is left out.
    virtual std::optional<DeviceAuthorizationStartResponse> startDeviceAuthorization(
        const BaseUrl& baseUrl, std::string_view clientId, std::string_view scope) const;
    // PUT /api/v1/users/{userId}.
    virtual std::optional<auth::api::UserAccountResponse> updateUser(
        const BaseUrl& baseUrl, std::string_view accessToken, const util::Uuid& userId,
        const auth::api::UpdateUserRequest& request) const;

    // Declared after the operations, which keep the first virtual slots.
    virtual ~KeldrowClient() = default;

    // --- the request pipeline ---

    // The request target of a server path under the base URL, from what the
    // base URL parsed; nothing is parsed again.
    static HttpTarget endpoint(const BaseUrl& base, std::string_view path) { return base.target(path); }

    // Text for a path segment or query value: UTF-8, form-encoded, space as "+".
    static std::string encode(std::string_view text);

    // The builders take the target of `endpoint`; a URL text given instead is
    // taken apart once, here.
    HttpRequest unauthorizedRequest(const HttpTarget& url) const;
    HttpRequest authorizedRequest(const HttpTarget& url, std::string_view accessToken) const;
    HttpRequest get(const BaseUrl& baseUrl, std::string_view path, std::string_view accessToken) const;
    template <class Body>
    HttpRequest jsonRequest(std::string_view method, const HttpTarget& url, const Body& body,
                            std::optional<std::string_view> accessToken) const;
    HttpRequest formPost(const HttpTarget& url, std::string_view form) const;

    HttpResponse send(const HttpRequest& request, BodyKind bodyKind) const;
    static bool isIdempotent(const HttpRequest& request);
    static std::string correlationId(const HttpResponse& response);
    static void ensureSuccessful(const HttpRequest& request, const HttpResponse& response);
    static std::optional<std::string> errorCode(const std::optional<std::string>& body);
    static std::optional<std::string> errorMessage(const std::optional<std::string>& body);

    // Sends and decodes the answer into T; none when the body is the JSON null.
    template <class T>
    std::optional<T> sendJson(const HttpRequest& request) const;
    void sendNoContent(const HttpRequest& request) const;
    static std::string requireSuccessfulBytes(const HttpRequest& request, const HttpResponse& response,
                                              std::string_view label);

    // "?teamCode=" and "&environment=" with the two texts encoded.
    static std::string scopeQuery(std::string_view team, std::string_view environment);

  private:
    static std::optional<std::string> optionalText(std::optional<std::string_view> text);
    std::string downloadIntermediateMaterial(const BaseUrl& baseUrl, std::string_view accessToken,
                                             std::string_view team, std::string_view environment,
                                             std::string_view kind) const;
    std::string downloadLeafMaterial(const BaseUrl& baseUrl, std::string_view accessToken,
                                     const util::Uuid& issuanceId, std::string_view kind) const;
    // A POST with a bearer token, Content-Type application/json and a body of
    // zero bytes.
    HttpRequest emptyJsonPost(const HttpTarget& url, std::string_view accessToken) const;
    HttpRequest newRequest(std::string_view method, const HttpTarget& url) const;
    // A request of an operation that changes the server's state, carrying the
    // change the calling command holds (PendingServerChange); the reference
    // lives as long as the temporary it is made from.
    static const HttpRequest& changing(HttpRequest&& request);
    HttpRequest jsonText(std::string_view method, const HttpTarget& url, const util::Json& body,
                         std::optional<std::string_view> accessToken) const;
    void waitBeforeRetry() const;

    KeldrowHttpTransport& transport_;
    std::chrono::milliseconds requestTimeout_;
    Sleeper sleeper_;
};

KELDROW_RECORD(KeldrowClient::DeviceTokenPollResult, tokens, error, statusCode)

template <class Body>
HttpRequest KeldrowClient::jsonRequest(std::string_view method, const HttpTarget& url, const Body& body,
                                       std::optional<std::string_view> accessToken) const {
    util::Json json;
    try {
        json = util::writeJson(body);
    } catch (const std::exception&) {
        throw KeldrowClientException("Keldrow request could not be prepared.", std::current_exception());
    }
    HttpRequest request = jsonText(method, url, json, accessToken);
    util::wipeStrings(json);
    return request;
}

template <class T>
std::optional<T> KeldrowClient::sendJson(const HttpRequest& request) const {
    const HttpResponse response = send(request, BodyKind::TEXT);
    ensureSuccessful(request, response);
    try {
        const util::Json json = util::parseJson(response.body);
        if (json.is_null()) {
            return std::nullopt;
        }
        return util::readJson<T>(json);
    } catch (const util::ArgumentError&) {
        throw KeldrowClientException("Keldrow server returned an invalid response.",
                                     std::current_exception());
    }
}

}  // namespace keldrow::client
