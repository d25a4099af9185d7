/*
 * Carries out the Intermediate commands against the server, each as a callback that the session
 * service runs with an access token. Commands that change an existing Intermediate or import a
 * signed one gather lock versions first and send them with the change; one import overload takes
 * them from its caller instead. Creating or importing while an Intermediate is active is refused
 * locally unless replacement was asked for. Null answers are handled by kind: some reads turn them
 * into an empty result, while writes and the history command treat them as an invalid response.
 */
#include "cli/service/ca/IntermediateCommandService.h"

#include <algorithm>

#include "cli/failure/CliUserMessageException.h"
#include "client/KeldrowClientException.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

using cert::api::contract::scope::PkiScope;

constexpr std::string_view activeExistsMessage =
    "An active Intermediate already exists; no new Intermediate was created or activated.";
constexpr std::string_view activeExistsHint =
    "Run `keldrow ca intermediate status`, then explicitly retire the active Intermediate or rerun with "
    "--replace-active after reviewing the replacement.";

// Shared by the check on a server read and the check on caller-supplied versions, so both refusals
// carry the same message, reason and hint.
[[noreturn]] void activeExists() {
    throw failure::CliUserMessageException(
        std::string(activeExistsMessage), failure::CliFailureReason::CONFLICT, std::string(activeExistsHint));
}

// A JSON null where a record was due is no answer a caller can act on.
template <class T>
T requireAnswer(std::optional<T> answer) {
    // For a write this failure comes after the call was sent, so it does not prove that the server
    // changed nothing.
    if (!answer) {
        throw client::KeldrowClientException("Keldrow server returned an invalid response.");
    }
    // Dereferencing the optional gives an lvalue, so without the move the record would be copied.
    return std::move(*answer);
}

std::int64_t requiredFamilyVersion(
    const std::optional<IntermediateCommandService::CurrentResponse>& current) {
    // The family version is needed even when no Intermediate is active, so a response without an
    // id can still pass. Zero is valid; a missing response, a missing version or -1 is not.
    if (!current || !current->familyVersion || *current->familyVersion < 0) {
        throw util::StateError("current Intermediate response did not include a valid family version");
    }
    return *current->familyVersion;
}

}  // namespace

IntermediateCommandService::IntermediateCommandService(session::CommandSessionService& sessions,
                                                       const client::KeldrowClient& client)
    : sessions_(sessions), client_(client) {}

bool IntermediateCommandService::hasIntermediateId(const std::optional<CurrentResponse>& current) {
    // A response can be present and still describe no active Intermediate: a missing or blank id
    // counts as none.
    return current && current->intermediateId && !util::isBlank(*current->intermediateId);
}

void IntermediateCommandService::requireExplicitReplacement(const std::optional<CurrentResponse>& current,
                                                            bool replaceActive) {
    // This only decides whether to go on and retires nothing itself. With an active id and
    // replaceActive false it throws; with no active id the flag makes no difference.
    if (hasIntermediateId(current) && !replaceActive) {
        activeExists();
    }
}

std::optional<IntermediateCommandService::CurrentResponse> IntermediateCommandService::readCurrent(
    const client::BaseUrl& baseUrl, std::string_view token, std::string_view teamCode,
    std::string_view environment) const {
    // A null answer is passed on as an empty optional because callers differ: the current command
    // shows an empty response, while an import fails for want of a family version.
    return client_.currentIntermediate(baseUrl, token, teamCode, environment);
}

IntermediateCommandService::CurrentResponse IntermediateCommandService::current(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view environment) {
    const PkiScope scope(teamCode, environment);
    // The callback captures the arguments by reference, including views of the caller's text, so
    // it must not be kept beyond this call.
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        return readCurrent(baseUrl, token, teamCode, environment).value_or(CurrentResponse{});
    });
}

IntermediateCommandService::PublicMaterialDownload IntermediateCommandService::download(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view environment,
    PublicMaterialKind kind) {
    const PkiScope scope(teamCode, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        // The read comes first because it supplies the id for the filename; the download calls
        // themselves name only the team and environment.
        const auto current = readCurrent(baseUrl, token, teamCode, environment);
        if (!hasIntermediateId(current)) {
            throw util::StateError("No active intermediate certificate is configured");
        }
        const bool certificate = kind == PublicMaterialKind::CERTIFICATE;
        std::string bytes =
            certificate ? client_.downloadIntermediateCertificate(baseUrl, token, teamCode, environment)
                        : client_.downloadIntermediateChain(baseUrl, token, teamCode, environment);
        // For id "abc" the name is intermediate-abc.crt.pem for the certificate and
        // intermediate-abc.chain.pem for the chain. Dereferencing the id relies on the check
        // above.
        return PublicMaterialDownload{std::move(bytes), "intermediate-" + *current->intermediateId +
                                                            (certificate ? ".crt.pem" : ".chain.pem")};
    });
}

IntermediateCommandService::HistoryResponse IntermediateCommandService::history(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view environment) {
    const PkiScope scope(teamCode, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        // Unlike the current and pending reads, a null history is an error here and not an empty
        // list.
        return requireAnswer(client_.intermediateHistory(baseUrl, token, teamCode, environment));
    });
}

IntermediateCommandService::PendingResponse IntermediateCommandService::pending(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view environment,
    std::optional<std::string_view>) {
    const PkiScope scope(teamCode, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        return client_.pendingIntermediateRequests(baseUrl, token, teamCode, environment, std::nullopt)
            .value_or(PendingResponse{});
    });
}

IntermediateCommandService::ProvisioningResponse IntermediateCommandService::provision(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view environment,
    std::string_view name, std::string_view algorithm, std::string_view subjectDn, bool replaceActive) {
    const PkiScope scope(teamCode, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        // The check must precede the create call, so that a refusal leaves no new request on the
        // server.
        requireExplicitReplacement(readCurrent(baseUrl, token, teamCode, environment), replaceActive);
        const cert::api::contract::intermediate::IntermediateProvisioningRequest request{
            std::string(teamCode), std::string(environment), std::string(name), std::string(algorithm),
            std::string(subjectDn)};
        return requireAnswer(client_.createIntermediateRequest(baseUrl, token, request));
    });
}

IntermediateCommandService::IntermediateVersionCoordinate IntermediateCommandService::versionCoordinate(
    const client::BaseUrl& baseUrl, std::string_view token, std::string_view teamCode,
    std::string_view environment, const util::Uuid& intermediateId) const {
    // Runs inside a session callback with that callback's token, and finds the two versions a
    // retirement or revocation must send: the Intermediate's own and its family's.
    const std::string id = intermediateId.toString();
    const auto current = readCurrent(baseUrl, token, teamCode, environment);
    std::optional<std::int64_t> intermediateVersion;
    // When the wanted Intermediate is the active one, this read already holds both versions and
    // the history call is skipped. An absent id compares unequal and takes the history path.
    if (current && current->intermediateId == id) {
        intermediateVersion = current->version;
    } else {
        const auto history = client_.intermediateHistory(baseUrl, token, teamCode, environment);
        // A named empty response gives the items reference something that lives as long as it
        // does; a reference into a temporary would dangle.
        const HistoryResponse empty;
        const auto& items = history ? history->items : empty.items;
        const auto found = std::find_if(items.begin(), items.end(),
                                        [&](const auto& item) { return item.intermediateId == id; });
        // An id in neither the current response nor the history is reported as a bad argument,
        // apart from the state error below for versions the server left out.
        if (found == items.end()) {
            throw util::ArgumentError("intermediate certificate was not found in the requested scope: " + id);
        }
        intermediateVersion = found->version;
    }
    // The family version is taken from the current response even when the Intermediate was found
    // in the history, so an older Intermediate still needs that response to carry one.
    const std::optional<std::int64_t> familyVersion = current ? current->familyVersion : std::nullopt;
    // Versions 3 and 7 give {3, 7}, and 0 is accepted for either. If one is absent or negative,
    // the operation stops before any change is sent.
    if (!intermediateVersion || *intermediateVersion < 0 || !familyVersion || *familyVersion < 0) {
        throw util::StateError(
            "server Intermediate responses did not include valid optimistic-lock versions");
    }
    return {*intermediateVersion, *familyVersion};
}

// The template is defined in this source file, which works because retire and revoke, its users,
// are here too. Use from another source file would need the definition moved to the header.
template <class Result, class Change>
Result IntermediateCommandService::endIntermediate(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                                   std::string_view environment,
                                                   const util::Uuid& intermediateId,
                                                   std::optional<std::string_view> reason, Change change) {
    const PkiScope scope(teamCode, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        const auto versions = versionCoordinate(baseUrl, token, teamCode, environment, intermediateId);
        // Change is a pointer to a client member function. The parentheses around client_.*change
        // are required because a call binds tighter than the member-pointer operator.
        auto response =
            requireAnswer((client_.*change)(baseUrl, token, teamCode, environment, intermediateId,
                                            versions.intermediateVersion, versions.familyVersion, reason));
        // The versions that were sent go back with the response. Result is filled by position, so
        // its members must stay in the order response, own version, family version.
        return Result{std::move(response), versions.intermediateVersion, versions.familyVersion};
    });
}

IntermediateCommandService::IntermediateRetireResult IntermediateCommandService::retire(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view environment,
    const util::Uuid& intermediateId, std::optional<std::string_view> reason) {
    // Only Result is spelled out; Change is deduced from the member pointer, which would become
    // ambiguous if the client function were overloaded.
    return endIntermediate<IntermediateRetireResult>(baseUrl, teamCode, environment, intermediateId, reason,
                                                     &client::KeldrowClient::retireIntermediate);
}

IntermediateCommandService::IntermediateRevokeResult IntermediateCommandService::revoke(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view environment,
    const util::Uuid& intermediateId, std::optional<std::string_view> reason) {
    return endIntermediate<IntermediateRevokeResult>(baseUrl, teamCode, environment, intermediateId, reason,
                                                     &client::KeldrowClient::revokeIntermediate);
}

IntermediateCommandService::SignedImportResponse IntermediateCommandService::sendSigned(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view environment,
    std::string_view name, std::string_view certificatePem, std::string_view chainPem, bool replaceActive) {
    const PkiScope scope(teamCode, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        const auto current = readCurrent(baseUrl, token, teamCode, environment);
        // Refusing here, right after the first read, spares the pending lookup and keeps the
        // import from being sent.
        requireExplicitReplacement(current, replaceActive);
        const auto pendingRequests =
            client_.pendingIntermediateRequests(baseUrl, token, teamCode, environment, name)
                .value_or(PendingResponse{});
        // The name was already sent as a filter, but the exact comparison decides, so an entry
        // with a merely similar name cannot lend its version to this import.
        const auto found = std::find_if(pendingRequests.items.begin(), pendingRequests.items.end(),
                                        [&](const auto& item) { return item.name == name; });
        if (found == pendingRequests.items.end()) {
            throw util::ArgumentError("pending intermediate request was not found: " + std::string(name));
        }
        // Three versions go along: the pending request's, the active Intermediate's and the
        // family's. With request version 2, nothing active and family version 5 they are 2, none
        // and 5. The active one may be absent, but a missing family version throws here, before
        // the import is sent.
        const SignedImportRequest body{std::string(certificatePem), std::string(chainPem), found->version,
                                       current ? current->version : std::nullopt,
                                       requiredFamilyVersion(current)};
        return requireAnswer(
            client_.importSignedIntermediateByName(baseUrl, token, teamCode, environment, name, body));
    });
}

IntermediateCommandService::SignedImportResponse IntermediateCommandService::sendSignedByRequestId(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view requestId,
    std::string_view environment, std::string_view certificatePem, std::string_view chainPem,
    bool replaceActive) {
    const PkiScope scope(teamCode, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        const auto current = readCurrent(baseUrl, token, teamCode, environment);
        requireExplicitReplacement(current, replaceActive);
        // The lookup is by id, so the list is fetched without a name filter and searched here.
        const auto pendingRequests =
            client_.pendingIntermediateRequests(baseUrl, token, teamCode, environment, std::nullopt)
                .value_or(PendingResponse{});
        const auto found = std::find_if(pendingRequests.items.begin(), pendingRequests.items.end(),
                                        [&](const auto& item) { return item.requestId == requestId; });
        // The import call below takes the request id but no team or environment, so finding the id
        // in this scope's list is what ties it to the scope given.
        if (found == pendingRequests.items.end()) {
            throw util::ArgumentError("pending intermediate request was not found: " +
                                      std::string(requestId));
        }
        const SignedImportRequest body{std::string(certificatePem), std::string(chainPem), found->version,
                                       current ? current->version : std::nullopt,
                                       requiredFamilyVersion(current)};
        return requireAnswer(client_.importSignedIntermediate(baseUrl, token, requestId, body));
    });
}

IntermediateCommandService::SignedImportResponse IntermediateCommandService::sendSignedByRequestId(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view requestId,
    std::string_view environment, std::string_view certificatePem, std::string_view chainPem,
    bool replaceActive, std::int64_t expectedRequestVersion,
    std::optional<std::int64_t> expectedActiveVersion, std::int64_t expectedFamilyVersion) {
    // Without a server read, a given active version is the sign that an Intermediate is active.
    // Version 4 with replaceActive false is refused before the session is used; no version passes.
    if (!replaceActive && expectedActiveVersion) {
        activeExists();
    }
    const PkiScope scope(teamCode, environment);
    // Built once outside the callback, so a repeated run sends the same caller-supplied versions,
    // whereas the other overload reads them anew.
    const SignedImportRequest body{std::string(certificatePem), std::string(chainPem), expectedRequestVersion,
                                   expectedActiveVersion, expectedFamilyVersion};
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        return requireAnswer(client_.importSignedIntermediate(baseUrl, token, requestId, body));
    });
}

}  // namespace keldrow::cli::service::ca
