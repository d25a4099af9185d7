// The operations on the server's leaf certificate paths (/api/v1/cert/leaves)
// and its revocation audit path. An operation on one issuance names it by its
// UUID alone; only the listings carry the scope.
#include "client/KeldrowClient.h"

#include <cstdint>
#include <span>

#include "client/KeldrowIssuedLeafException.h"
#include "client/KeldrowUnavailableException.h"
#include "client/KeldrowUnidentifiedLeafException.h"
#include "client/PendingServerChange.h"
#include "util/Text.h"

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

// An answer that began and then broke off (its status line was in): the
// failure, which the failure of the call reports as its cause, and its head,
// which lives as long as the failure.
struct CutAnswer {
    std::exception_ptr failure;
    const HttpResponse* head = nullptr;
};

CutAnswer cutAnswer(const KeldrowUnavailableException& unavailable) {
    std::exception_ptr failure = util::causeOf(unavailable);
    for (int depth = 0; failure && depth < 8; ++depth) {
        try {
            std::rethrow_exception(failure);
        } catch (const HttpAnswerCutException& cut) {
            return {failure, &cut.head()};
        } catch (const std::exception& other) {
            failure = util::causeOf(other);
        } catch (...) {
            return {};
        }
    }
    return {};
}

// What the head of a leaf generation's answer says of the issuance, read as soon
// as it can be: the server names the new leaf in its id header; a success head
// that ended without a usable one issued a leaf nobody can name. Only a success
// status counts: refusals, redirects and the like say nothing. An id is named
// as soon as its line is in; a later id line that names another leaf unnames it
// for good, since neither can be trusted then.
class IssuanceHead {
  public:
    enum class Reading { UNDECIDED, NAMED, MISSING, INVALID };

    explicit IssuanceHead(const LeafIssuanceObserver& observer) : observer_(observer) {}

    // `whole`: the head has ended, or is all there will be of it.
    void read(const HttpResponse& head, bool whole) {
        if (head.status < 200 || head.status >= 300 || reading_ == Reading::MISSING ||
            reading_ == Reading::INVALID) {
            return;
        }
        std::vector<std::string_view> values;
        const std::string wanted = util::toLowerCase(issuanceHeader);
        for (const auto& [name, value] : head.headers) {
            if (util::toLowerCase(name) == wanted) {
                values.push_back(value);
            }
        }
        if (values.empty()) {
            if (whole) {
                decide(Reading::MISSING);
            }
            return;
        }
        // Checked before anything else sees it: only a UUID names a leaf.
        std::optional<util::Uuid> named;
        try {
            for (const std::string_view value : values) {
                const util::Uuid id = util::Uuid::parse(value);
                if (named && id != *named) {
                    throw util::ArgumentError("the answer names two different issuance ids");
                }
                named = id;
            }
        } catch (const util::ArgumentError&) {
            invalidity_ = std::current_exception();
            issuanceId_.reset();
            decide(Reading::INVALID);
            return;
        }
        if (reading_ != Reading::NAMED) {
            issuanceId_ = named;
            decide(Reading::NAMED);
        }
    }

    Reading reading() const { return reading_; }
    const util::Uuid& issuanceId() const { return *issuanceId_; }
    std::exception_ptr invalidity() const { return invalidity_; }

  private:
    void decide(Reading reading) {
        reading_ = reading;
        if (observer_) {
            observer_(issuanceId_);
        }
    }

    const LeafIssuanceObserver& observer_;
    Reading reading_ = Reading::UNDECIDED;
    std::optional<util::Uuid> issuanceId_;
    std::exception_ptr invalidity_;
};

constexpr std::string_view missingIssuance = "Keldrow leaf response was missing its issuance identifier.";
constexpr std::string_view invalidIssuance =
    "Keldrow leaf response contained an invalid issuance identifier.";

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
                                                 const LeafGenerateRequest& request,
                                                 const LeafIssuanceObserver& answered) const {
    const BaseUrl& base = baseUrl;
    HttpRequest sent =
        jsonRequest("POST", endpoint(base, std::string(leavesPath) + "/generate"), request, accessToken);
    sent.change = PendingServerChange::current();
    IssuanceHead issuance(answered);
    sent.onHead = [&](const HttpResponse& head, bool whole) { issuance.read(head, whole); };
    const HttpResponse response = [&] {
        try {
            return send(sent, BodyKind::BYTES);
        } catch (const KeldrowUnavailableException& unavailable) {
            const CutAnswer cut = cutAnswer(unavailable);
            if (cut.head == nullptr) {
                throw;
            }
            // The answer broke off after its status line: what its head said is
            // all there will be.
            issuance.read(*cut.head, true);
            switch (issuance.reading()) {
                case IssuanceHead::Reading::NAMED:
                    throw KeldrowIssuedLeafException(
                        "Keldrow leaf response ended before its artifact archive did.", issuance.issuanceId(),
                        cut.failure);
                case IssuanceHead::Reading::MISSING:
                    throw KeldrowUnidentifiedLeafException(std::string(missingIssuance), cut.failure);
                case IssuanceHead::Reading::INVALID:
                    throw KeldrowUnidentifiedLeafException(std::string(invalidIssuance), cut.failure);
                case IssuanceHead::Reading::UNDECIDED:
                    break;
            }
            throw;
        }
    }();
    // A refusal is raised from its status alone, whatever headers it carries.
    ensureSuccessful(sent, response);
    issuance.read(response, true);
    switch (issuance.reading()) {
        case IssuanceHead::Reading::NAMED:
            break;
        case IssuanceHead::Reading::INVALID:
            throw KeldrowUnidentifiedLeafException(std::string(invalidIssuance), issuance.invalidity());
        case IssuanceHead::Reading::MISSING:
            throw KeldrowUnidentifiedLeafException(std::string(missingIssuance));
        case IssuanceHead::Reading::UNDECIDED:
            // Neither a success nor a refusal (a redirect, which is not followed).
            throw KeldrowClientException(
                response.header(issuanceHeader) ? std::string(invalidIssuance) : std::string(missingIssuance),
                issuance.invalidity());
    }
    // An issuance without its archive is as unusable as one without its id, but
    // the leaf is issued: the failure names it.
    if (response.body.empty()) {
        throw KeldrowIssuedLeafException("Keldrow leaf response carried an empty artifact archive.",
                                         issuance.issuanceId());
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(response.body.data());
    return LeafArtifactDownload(issuance.issuanceId(),
                                std::span<const std::uint8_t>(bytes, response.body.size()));
}

std::string KeldrowClient::downloadLeafArtifact(
    const BaseUrl& baseUrl, std::string_view accessToken, const util::Uuid& issuanceId,
    std::optional<std::string_view> outputProfile,
    const std::optional<util::SecretString>& pkcs12Password) const {
    const BaseUrl& base = baseUrl;
    const HttpTarget url = endpoint(base, issuancePath(issuanceId, "artifact"));
    const LeafArtifactDownloadRequest body{optionalText(outputProfile), pkcs12Password};
    const HttpRequest request = jsonRequest("POST", url, body, accessToken);
    HttpResponse response = [&] {
        try {
            return send(request, BodyKind::BYTES);
        } catch (const KeldrowUnavailableException& unavailable) {
            // The server answered for this issuance, and its archive broke off.
            if (const CutAnswer cut = cutAnswer(unavailable); cut.head && cut.head->status < 400) {
                throw KeldrowIssuedLeafException("Leaf artifact download ended before its archive did.",
                                                 issuanceId, cut.failure);
            }
            throw;
        }
    }();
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
    return sendJson<LeafRevokeResponse>(changing(jsonRequest("POST", url, body, accessToken)));
}

}  // namespace keldrow::client
