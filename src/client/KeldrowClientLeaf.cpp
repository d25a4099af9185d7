// The operations on the server's leaf certificate paths (/api/v1/cert/leaves)
// and its revocation audit path. An operation on one issuance names it by its
// UUID alone; only the listings carry the scope.
#include "client/KeldrowClient.h"

#include <cstdint>
#include <span>

#include "client/KeldrowIssuedLeafException.h"
#include "client/KeldrowUnavailableException.h"

namespace keldrow::client {

namespace {

using contract::leaf::LeafArtifactDownloadRequest;
using contract::leaf::LeafGenerateRequest;
using contract::leaf::LeafListResponse;
using contract::leaf::LeafRevokeRequest;
using contract::leaf::LeafRevokeResponse;

constexpr std::string_view leavesPath = "/api/v1/cert/leaves";
constexpr std::string_view issuanceHeader = "X-Keldrow-Issuance-Id";

std::string issuancePath(const util::Uuid& issuanceId, std::string_view tail) {
    return std::string(leavesPath) + "/" + issuanceId.toString() + "/" + std::string(tail);
}

// The issuance an answer named before its body broke off: a successful status
// with a valid id header.
std::optional<util::Uuid> issuanceOfCutAnswer(const KeldrowUnavailableException& unavailable) {
    std::exception_ptr failure = util::causeOf(unavailable);
    for (int depth = 0; failure && depth < 8; ++depth) {
        try {
            std::rethrow_exception(failure);
        } catch (const HttpBodyIoException& cut) {
            const auto header = cut.head().header(issuanceHeader);
            if (cut.head().status >= 400 || !header) {
                return std::nullopt;
            }
            try {
                return util::Uuid::parse(*header);
            } catch (const util::ArgumentError&) {
                return std::nullopt;
            }
        } catch (const std::exception& other) {
            failure = util::causeOf(other);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<LeafListResponse> KeldrowClient::listLeaves(const BaseUrl& baseUrl,
                                                          std::string_view accessToken, std::string_view team,
                                                          std::string_view environment) const {
    return sendJson<LeafListResponse>(
        get(baseUrl, std::string(leavesPath) + scopeQuery(team, environment), accessToken));
}

std::optional<std::vector<cert::api::audit::CertificateAuditEntry>> KeldrowClient::listCertificateRevocations(
    const BaseUrl& baseUrl, std::string_view accessToken, std::string_view team, std::string_view environment,
    std::int32_t limit) const {
    const std::string path =
        "/api/v1/cert/audit/revocations" + scopeQuery(team, environment) + "&limit=" + std::to_string(limit);
    return sendJson<std::vector<cert::api::audit::CertificateAuditEntry>>(get(baseUrl, path, accessToken));
}

LeafArtifactDownload KeldrowClient::generateLeaf(const BaseUrl& baseUrl, std::string_view accessToken,
                                                 const LeafGenerateRequest& request) const {
    const BaseUrl& base = baseUrl;
    const HttpRequest sent =
        jsonRequest("POST", endpoint(base, std::string(leavesPath) + "/generate"), request, accessToken);
    const HttpResponse response = [&] {
        try {
            return send(sent, BodyKind::BYTES);
        } catch (const KeldrowUnavailableException& unavailable) {
            // The server named the new leaf before its archive broke off: it is issued.
            if (const auto issued = issuanceOfCutAnswer(unavailable)) {
                throw KeldrowIssuedLeafException(
                    "Keldrow leaf response ended before its artifact archive did.", *issued,
                    std::current_exception());
            }
            throw;
        }
    }();
    // A refusal is raised from its status alone, whatever headers it carries.
    ensureSuccessful(sent, response);
    const std::optional<std::string> header = response.header(issuanceHeader);
    if (!header) {
        throw KeldrowClientException("Keldrow leaf response was missing its issuance identifier.");
    }
    util::Uuid issuanceId;
    try {
        issuanceId = util::Uuid::parse(*header);
    } catch (const util::ArgumentError&) {
        throw KeldrowClientException("Keldrow leaf response contained an invalid issuance identifier.",
                                     std::current_exception());
    }
    // An issuance without its archive is as unusable as one without its id, but
    // the leaf is issued: the failure names it.
    if (response.body.empty()) {
        throw KeldrowIssuedLeafException("Keldrow leaf response carried an empty artifact archive.",
                                         issuanceId);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(response.body.data());
    return LeafArtifactDownload(issuanceId, std::span<const std::uint8_t>(bytes, response.body.size()));
}

std::string KeldrowClient::downloadLeafArtifact(
    const BaseUrl& baseUrl, std::string_view accessToken, const util::Uuid& issuanceId,
    std::optional<std::string_view> outputProfile,
    const std::optional<util::SecretString>& pkcs12Password) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, issuancePath(issuanceId, "artifact"));
    const LeafArtifactDownloadRequest body{optionalText(outputProfile), pkcs12Password};
    const HttpRequest request = jsonRequest("POST", url, body, accessToken);
    HttpResponse response = send(request, BodyKind::BYTES);
    ensureSuccessful(request, response);
    // The server answered for this issuance but sent nothing to save.
    if (response.body.empty()) {
        throw KeldrowIssuedLeafException("Leaf artifact download returned an empty response.", issuanceId);
    }
    return std::move(response.body);
}

std::string KeldrowClient::downloadLeafMaterial(const BaseUrl& baseUrl, std::string_view accessToken,
                                                const util::Uuid& issuanceId, std::string_view kind) const {
    const HttpRequest request = get(baseUrl, issuancePath(issuanceId, kind), accessToken);
    return requireSuccessfulBytes(request, send(request, BodyKind::BYTES),
                                  "Leaf " + std::string(kind) + " download");
}

std::string KeldrowClient::downloadLeafCertificate(const BaseUrl& baseUrl, std::string_view accessToken,
                                                   const util::Uuid& issuanceId) const {
    return downloadLeafMaterial(baseUrl, accessToken, issuanceId, "certificate");
}

std::string KeldrowClient::downloadLeafChain(const BaseUrl& baseUrl, std::string_view accessToken,
                                             const util::Uuid& issuanceId) const {
    return downloadLeafMaterial(baseUrl, accessToken, issuanceId, "chain");
}

std::optional<LeafRevokeResponse> KeldrowClient::revokeLeaf(const BaseUrl& baseUrl,
                                                            std::string_view accessToken,
                                                            const util::Uuid& issuanceId,
                                                            std::int64_t expectedVersion,
                                                            std::optional<std::string_view> reason) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, issuancePath(issuanceId, "revoke"));
    const LeafRevokeRequest body{expectedVersion, optionalText(reason)};
    return sendJson<LeafRevokeResponse>(jsonRequest("POST", url, body, accessToken));
}

}  // namespace keldrow::client
