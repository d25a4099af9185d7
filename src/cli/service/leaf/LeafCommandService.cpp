/*
 * Puts leaf certificate requests to the server inside a session call: a method hands the session
 * service a lambda, gets a token back through it, and passes that token to the client. The lambdas
 * capture parameters by reference, so those must stay alive until the session call returns, and a
 * repeated run uses the same arguments again. Finding a leaf goes through the listing method,
 * while revoking lists inside its own lambda so that both requests fall under one token. Both
 * search a listing with the same helper, so they agree on which entry an id means.
 */
#include "cli/service/leaf/LeafCommandService.h"

#include "cli/failure/CliUserMessageException.h"
#include "cli/session/CommandSessionService.h"
#include "client/KeldrowClient.h"
#include "util/Errors.h"

namespace keldrow::cli::service::leaf {

namespace {

using keldrow::cert::api::contract::leaf::LeafListResponse;
using keldrow::cert::api::contract::leaf::LeafSummary;
using keldrow::cert::api::contract::scope::PkiScope;

// Returns a pointer into the caller's listing, valid only while that listing lives and its items
// stay unchanged. Null covers both a listing without items and one without a match; among
// duplicates the first in server order wins.
const LeafSummary* firstListed(const LeafListResponse& listing, const util::Uuid& issuanceId) {
    if (listing.items) {
        for (const auto& item : *listing.items) {
            // The id is optional in a listed item, so its presence is tested before it is
            // dereferenced; an item without one can never match.
            if (item.issuanceId && *item.issuanceId == issuanceId) {
                return &item;
            }
        }
    }
    return nullptr;
}

}  // namespace

std::string LeafCommandService::downloadArtifact(const client::BaseUrl& baseUrl, const util::Uuid& issuanceId,
                                                 std::string_view outputProfile,
                                                 const std::optional<util::SecretString>& pkcs12Password) {
    // The password is optional and passes through as given; whether the profile needs one has to
    // be settled by the caller.
    return sessions_.executeWithValidAccessToken(baseUrl, PkiScope::defaults(), [&](std::string_view token) {
        return client_.downloadLeafArtifact(baseUrl, token, issuanceId, outputProfile, pkcs12Password);
    });
}

std::string LeafCommandService::downloadCertificate(const client::BaseUrl& baseUrl,
                                                    const util::Uuid& issuanceId) {
    return sessions_.executeWithValidAccessToken(baseUrl, PkiScope::defaults(), [&](std::string_view token) {
        return client_.downloadLeafCertificate(baseUrl, token, issuanceId);
    });
}

std::string LeafCommandService::downloadChain(const client::BaseUrl& baseUrl, const util::Uuid& issuanceId) {
    return sessions_.executeWithValidAccessToken(baseUrl, PkiScope::defaults(), [&](std::string_view token) {
        return client_.downloadLeafChain(baseUrl, token, issuanceId);
    });
}

LeafSummary LeafCommandService::find(const client::BaseUrl& baseUrl, std::string_view team,
                                     std::string_view environment, const util::Uuid& issuanceId) {
    // The listing is kept in a named local because the pointer found below points into it; the
    // return then copies the summary out before the listing is destroyed.
    const LeafListResponse listing = list(baseUrl, team, environment);
    if (const LeafSummary* found = firstListed(listing, issuanceId)) {
        return *found;
    }
    throw failure::CliUserMessageException(
        "Leaf issuance " + issuanceId.toString() + " was not found in the selected scope.",
        failure::CliFailureReason::CERTIFICATE_MATERIAL,
        "Run `keldrow cert list` to inspect certificates in the selected scope.");
}

client::LeafArtifactDownload LeafCommandService::generate(
    const client::BaseUrl& baseUrl, const keldrow::cert::api::contract::leaf::LeafGenerateRequest& request,
    const client::LeafIssuanceObserver& answered) {
    // Token handling surrounds the whole issuance, so a repeat sends the same request object and
    // hands over the same observer.
    return sessions_.executeWithValidAccessToken(baseUrl, PkiScope::defaults(), [&](std::string_view token) {
        return client_.generateLeaf(baseUrl, token, request, answered);
    });
}

LeafListResponse LeafCommandService::list(const client::BaseUrl& baseUrl, std::string_view team,
                                          std::string_view environment) {
    // The scope chooses the session, while team and environment also go to the client separately
    // to choose what is listed.
    const PkiScope scope(team, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        // An absent answer becomes an empty listing here, so callers need no separate case for it:
        // a search in it simply finds nothing.
        return client_.listLeaves(baseUrl, token, team, environment).value_or(LeafListResponse{});
    });
}

LeafCommandService::RevokeResult LeafCommandService::revoke(const client::BaseUrl& baseUrl,
                                                            std::string_view team,
                                                            std::string_view environment,
                                                            const util::Uuid& issuanceId,
                                                            std::string_view reason) {
    const PkiScope scope(team, environment);
    // The list and the revocation share one token, and a retry after a 401
    // lists again, so the version sent is always one just read.
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        const LeafListResponse listing =
            client_.listLeaves(baseUrl, token, team, environment).value_or(LeafListResponse{});
        const LeafSummary* leaf = firstListed(listing, issuanceId);
        // Throwing inside the lambda leaves before the revocation call, so an unknown id changes
        // nothing on the server.
        if (leaf == nullptr) {
            throw util::ArgumentError("active leaf issuance was not found: " + issuanceId.toString());
        }
        // The same number is sent and reported: if the listing shows version 7, the client is
        // given 7 and the result's expected version is 7, even when the response is absent and a
        // default one takes its place.
        const std::int64_t version = leaf->version;
        auto response = client_.revokeLeaf(baseUrl, token, issuanceId, version, reason);
        return RevokeResult{response.value_or(keldrow::cert::api::contract::leaf::LeafRevokeResponse{}),
                            version};
    });
}

}  // namespace keldrow::cli::service::leaf
