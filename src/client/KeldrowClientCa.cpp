// The operations on the server's CA paths: the application Root's status, setup
// ceremony, certificate, retirement and revocation, the CA inventory, and the
// Intermediate lifecycle. Every one is scoped to a team and an environment,
// which travel in the query, in the body, or (for the Root's retirement and
// revocation) in the body after the checks of PkiScope.
#include "client/KeldrowClient.h"

#include "util/Text.h"

namespace keldrow::client {

namespace {

using contract::intermediate::IntermediateCurrentResponse;
using contract::intermediate::IntermediateHistoryResponse;
using contract::intermediate::IntermediatePendingRequestsResponse;
using contract::intermediate::IntermediateProvisioningRequest;
using contract::intermediate::IntermediateProvisioningResponse;
using contract::intermediate::IntermediateRetireRequest;
using contract::intermediate::IntermediateRetireResponse;
using contract::intermediate::IntermediateRevokeRequest;
using contract::intermediate::IntermediateRevokeResponse;
using contract::intermediate::IntermediateSignedImportRequest;
using contract::intermediate::IntermediateSignedImportResponse;
using contract::inventory::CaCertificateInventoryResponse;
using contract::root::RootCaSetupCompletionRequest;
using contract::root::RootCaSetupRequest;
using contract::root::RootCaSetupResponse;
using contract::root::RootCertificateResponse;
using contract::root::RootRetireRequest;
using contract::root::RootRetireResponse;
using contract::root::RootRevokeRequest;
using contract::root::RootRevokeResponse;
using contract::scope::PkiScope;

// Reads go out as GET requests with the scope in the query, and each POST passes through changing
// before sendJson sends it and decodes the answer. Certificate and chain downloads take another
// route: send fetches raw bytes, and requireSuccessfulBytes turns the response into the returned
// string. Expected versions are forwarded as the caller gave them, so a caller has to obtain them
// beforehand. As a string_view, this prefix is turned into a std::string before anything is joined
// to it.
constexpr std::string_view intermediatesPath = "/api/v1/cert/intermediates";

// Shared by retireIntermediate and revokeIntermediate. The action is inserted without encoding, so
// it must be a plain path word: "retire" gives the prefix, a slash, the UUID, "/retire" and then
// the scope query. The query has to come last, since a path segment added after it would become
// part of the query.
std::string intermediatePath(const util::Uuid& intermediateId, std::string_view action, std::string_view team,
                             std::string_view environment) {
    return std::string(intermediatesPath) + "/" + intermediateId.toString() + "/" + std::string(action) +
           KeldrowClient::scopeQuery(team, environment);
}

}  // namespace

// Takes a finished PkiScope, so whatever its constructor checks has already passed before this
// call.
std::optional<ApplicationCaStatusResponse> KeldrowClient::applicationCaStatus(const BaseUrl& baseUrl,
                                                                              std::string_view accessToken,
                                                                              const PkiScope& scope) const {
    return sendJson<ApplicationCaStatusResponse>(
        get(baseUrl, "/api/v1/cert/application-ca/status" + scopeQuery(scope.team(), scope.environment()),
            accessToken));
}

// First step of the ceremony that completeApplicationRootSetup ends. The scope and the three name
// parts are optional and travel in the body; an absent scope is handed on as absent, with no
// default filled in here.
std::optional<RootCaSetupResponse> KeldrowClient::setupApplicationRoot(
    const BaseUrl& baseUrl, std::string_view accessToken, const std::optional<PkiScope>& scope,
    std::optional<std::string_view> commonName, std::optional<std::string_view> organization,
    std::optional<std::string_view> organizationalUnit) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, "/api/v1/cert/application-ca/setup");
    // The arguments are positional, and the three texts share one type, so swapping two of them
    // would compile and send a wrong subject.
    const auto body = util::makeRecord<RootCaSetupRequest>(
        scope, optionalText(commonName), optionalText(organization), optionalText(organizationalUnit));
    return sendJson<RootCaSetupResponse>(changing(jsonRequest("POST", url, body, accessToken)));
}

// Second step of the ceremony. The version is forwarded unchanged and is not compared with
// anything here. The answer has the same type as that of applicationCaStatus, so a caller can show
// the new state without asking again.
std::optional<ApplicationCaStatusResponse> KeldrowClient::completeApplicationRootSetup(
    const BaseUrl& baseUrl, std::string_view accessToken, const std::optional<PkiScope>& scope,
    std::int64_t expectedVersion) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, "/api/v1/cert/application-ca/complete");
    // The last field is fixed to true, so a caller of this method cannot send a completion request
    // with it false.
    const auto body = util::makeRecord<RootCaSetupCompletionRequest>(scope, expectedVersion, true);
    return sendJson<ApplicationCaStatusResponse>(changing(jsonRequest("POST", url, body, accessToken)));
}

// Takes team and environment as plain text and builds no PkiScope, so the checks of that type do
// not run here.
std::optional<RootCertificateResponse> KeldrowClient::applicationRoot(const BaseUrl& baseUrl,
                                                                      std::string_view accessToken,
                                                                      std::string_view team,
                                                                      std::string_view environment) const {
    return sendJson<RootCertificateResponse>(
        get(baseUrl, "/api/v1/cert/application-ca/root" + scopeQuery(team, environment), accessToken));
}

// The returned string is a byte container: its content is whatever the server sent and need not be
// printable text.
std::string KeldrowClient::downloadApplicationRootCertificate(const BaseUrl& baseUrl,
                                                              std::string_view accessToken,
                                                              std::string_view team,
                                                              std::string_view environment) const {
    // The request is kept in a variable because it is used twice, once to send it and once beside
    // its response in requireSuccessfulBytes.
    const HttpRequest request = get(
        baseUrl, "/api/v1/cert/application-ca/root/certificate" + scopeQuery(team, environment), accessToken);
    return requireSuccessfulBytes(request, send(request, BodyKind::BYTES),
                                  "Application Root certificate download");
}

// Team and environment become a PkiScope here and travel in the body, not in the query. The answer
// is decoded as a RootRetireResponse.
std::optional<RootRetireResponse> KeldrowClient::retireApplicationRoot(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team, std::string_view environment,
    std::int64_t expectedVersion, std::int64_t expectedFamilyVersion,
    std::optional<std::string_view> reason) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, "/api/v1/cert/application-ca/root/retire");
    // The scope is built before jsonRequest and sendJson run, so a pair that PkiScope rejects
    // fails without anything being sent. The two versions are both 64-bit integers, and a swap
    // would compile: for a Root at version 3 in a family at version 7, the order must be 3, then
    // 7.
    const auto body = util::makeRecord<RootRetireRequest>(PkiScope(team, environment), expectedVersion,
                                                          expectedFamilyVersion, optionalText(reason));
    return sendJson<RootRetireResponse>(changing(jsonRequest("POST", url, body, accessToken)));
}

// Takes the same arguments as retireApplicationRoot, so a call to the wrong one of the two
// compiles; the path and the record types are what set them apart.
std::optional<RootRevokeResponse> KeldrowClient::revokeApplicationRoot(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team, std::string_view environment,
    std::int64_t expectedVersion, std::int64_t expectedFamilyVersion,
    std::optional<std::string_view> reason) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, "/api/v1/cert/application-ca/root/revoke");
    // As with retirement, the scope is checked before the request exists, and the Root's own
    // version comes before the family's.
    const auto body = util::makeRecord<RootRevokeRequest>(PkiScope(team, environment), expectedVersion,
                                                          expectedFamilyVersion, optionalText(reason));
    return sendJson<RootRevokeResponse>(changing(jsonRequest("POST", url, body, accessToken)));
}

// A read, so it does not pass through changing; the scope is unpacked into the query as in
// applicationCaStatus.
std::optional<CaCertificateInventoryResponse> KeldrowClient::caCertificateInventory(
    const BaseUrl& baseUrl, std::string_view accessToken, const PkiScope& scope) const {
    return sendJson<CaCertificateInventoryResponse>(
        get(baseUrl, "/api/v1/cert/inventory" + scopeQuery(scope.team(), scope.environment()), accessToken));
}

// No scope parameter and no query: what the server is to know about the new Intermediate must
// already be in the request record. The path is the one pendingIntermediateRequests reads, told
// apart by the method, POST here and GET there.
std::optional<IntermediateProvisioningResponse> KeldrowClient::createIntermediateRequest(
    const BaseUrl& baseUrl, std::string_view accessToken,
    const IntermediateProvisioningRequest& request) const {
    const BaseUrl& base = baseUrl;
    return sendJson<IntermediateProvisioningResponse>(changing(jsonRequest(
        "POST", endpoint(base, std::string(intermediatesPath) + "/requests"), request, accessToken)));
}

// Lists the requests of one scope, narrowed to a name if a usable one is given.
std::optional<IntermediatePendingRequestsResponse> KeldrowClient::pendingIntermediateRequests(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team, std::string_view environment,
    std::optional<std::string_view> name) const {
    std::string path = std::string(intermediatesPath) + "/requests" + scopeQuery(team, environment);
    // The test for presence must come first, because reading an empty optional is undefined. An
    // absent or blank name leaves the filter out: "web" appends "&name=web", while a name of two
    // spaces appends nothing.
    if (name && !util::isBlank(*name)) {
        // The ampersand is right because scopeQuery has already opened the query, so this has to
        // stay after it. The name is not trimmed, so spaces around it are part of the filter.
        path += "&name=" + encode(*name);
    }
    return sendJson<IntermediatePendingRequestsResponse>(get(baseUrl, path, accessToken));
}

// Addresses the pending request by its id alone, so no scope goes into the path.
std::optional<IntermediateSignedImportResponse> KeldrowClient::importSignedIntermediate(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view requestId,
    const IntermediateSignedImportRequest& request) const {
    const BaseUrl& base = baseUrl;
    // The id arrives as text, not as a Uuid, so it is encoded before it becomes part of the path.
    const std::string path = std::string(intermediatesPath) + "/requests/" + encode(requestId) + "/signed";
    return sendJson<IntermediateSignedImportResponse>(
        changing(jsonRequest("POST", endpoint(base, path), request, accessToken)));
}

// The counterpart of importSignedIntermediate for a caller that knows the name but not the request
// id. The name is accompanied by team and environment in the query, and the body and answer types
// are the same.
std::optional<IntermediateSignedImportResponse> KeldrowClient::importSignedIntermediateByName(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team, std::string_view environment,
    std::string_view name, const IntermediateSignedImportRequest& request) const {
    const BaseUrl& base = baseUrl;
    const std::string path = std::string(intermediatesPath) + "/by-name/" + encode(name) + "/signed" +
                             scopeQuery(team, environment);
    return sendJson<IntermediateSignedImportResponse>(
        changing(jsonRequest("POST", endpoint(base, path), request, accessToken)));
}

// Returns the decoded record; the certificate and chain of the current Intermediate are fetched as
// bytes by the download methods below.
std::optional<IntermediateCurrentResponse> KeldrowClient::currentIntermediate(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
    std::string_view environment) const {
    return sendJson<IntermediateCurrentResponse>(get(
        baseUrl, std::string(intermediatesPath) + "/current" + scopeQuery(team, environment), accessToken));
}

// Differs from currentIntermediate in the last path word and in the type the answer is decoded
// into.
std::optional<IntermediateHistoryResponse> KeldrowClient::intermediateHistory(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team,
    std::string_view environment) const {
    return sendJson<IntermediateHistoryResponse>(get(
        baseUrl, std::string(intermediatesPath) + "/history" + scopeQuery(team, environment), accessToken));
}

// Common part of the two downloads below. The kind goes into both the path and the label without
// encoding, so callers pass a fixed word: "chain" requests "/current/chain" and labels the
// operation "Intermediate chain download".
std::string KeldrowClient::downloadIntermediateMaterial(const BaseUrl& baseUrl, std::string_view accessToken,
                                                        std::string_view team, std::string_view environment,
                                                        std::string_view kind) const {
    const HttpRequest request =
        get(baseUrl,
            std::string(intermediatesPath) + "/current/" + std::string(kind) + scopeQuery(team, environment),
            accessToken);
    // The send runs while the arguments are being prepared, so requireSuccessfulBytes starts with
    // a finished response; a failure to send leaves this method before any check of the answer.
    return requireSuccessfulBytes(request, send(request, BodyKind::BYTES),
                                  "Intermediate " + std::string(kind) + " download");
}

std::string KeldrowClient::downloadIntermediateCertificate(const BaseUrl& baseUrl,
                                                           std::string_view accessToken,
                                                           std::string_view team,
                                                           std::string_view environment) const {
    return downloadIntermediateMaterial(baseUrl, accessToken, team, environment, "certificate");
}

std::string KeldrowClient::downloadIntermediateChain(const BaseUrl& baseUrl, std::string_view accessToken,
                                                     std::string_view team,
                                                     std::string_view environment) const {
    return downloadIntermediateMaterial(baseUrl, accessToken, team, environment, "chain");
}

// Unlike the Root's retirement, the scope travels in the query through intermediatePath, and the
// body holds just the versions and the reason.
std::optional<IntermediateRetireResponse> KeldrowClient::retireIntermediate(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team, std::string_view environment,
    const util::Uuid& intermediateId, std::int64_t expectedVersion, std::int64_t expectedFamilyVersion,
    std::optional<std::string_view> reason) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, intermediatePath(intermediateId, "retire", team, environment));
    // Fields are filled by position, the Intermediate's version before the family's; both have the
    // same type, so the compiler would accept them reversed.
    const IntermediateRetireRequest body{expectedVersion, expectedFamilyVersion, optionalText(reason)};
    return sendJson<IntermediateRetireResponse>(changing(jsonRequest("POST", url, body, accessToken)));
}

// Shares path building and argument order with retireIntermediate, so a change to how either one
// addresses an Intermediate belongs in intermediatePath.
std::optional<IntermediateRevokeResponse> KeldrowClient::revokeIntermediate(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team, std::string_view environment,
    const util::Uuid& intermediateId, std::int64_t expectedVersion, std::int64_t expectedFamilyVersion,
    std::optional<std::string_view> reason) const {
    const BaseUrl& base = baseUrl;
    // The action word here and the record types below must agree, since the compiler cannot tell a
    // "retire" path from a "revoke" one.
    const HttpTarget url = endpoint(base, intermediatePath(intermediateId, "revoke", team, environment));
    const IntermediateRevokeRequest body{expectedVersion, expectedFamilyVersion, optionalText(reason)};
    return sendJson<IntermediateRevokeResponse>(changing(jsonRequest("POST", url, body, accessToken)));
}

}  // namespace keldrow::client
