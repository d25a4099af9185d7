/*
 * Sends a signed Intermediate certificate and its chain to the server, by one of two paths that
 * share the Root check and end in a single upload. One path takes files named by the user and
 * passes no versions. The other takes a signing result, reads the server's pending requests and
 * current Intermediate, and passes on the versions found there. In both, the chain text that was
 * checked is the very text uploaded, so a file changed in between cannot slip past the check.
 */
#include "cli/service/ca/IntermediateActivationService.h"

#include <map>

#include "cert/x509/CertificateCodec.h"
#include "cli/failure/CliUserMessageException.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

// The three collaborators are held by reference and not owned, so they must outlive this service.
IntermediateActivationService::IntermediateActivationService(IntermediateCommandService& intermediates,
                                                             ApplicationRootAuthorityService& authority,
                                                             const util::FileOperations& files)
    : intermediates_(intermediates), authority_(authority), files_(files) {}

// Zero is a valid version: 0 comes back as 0, while -1 and an absent value throw. The presence
// test stands first because the comparison dereferences the optional.
std::int64_t IntermediateActivationService::requiredVersion(std::optional<std::int64_t> version) {
    if (!version || *version < 0) {
        throw util::StateError(
            "server Intermediate responses did not include valid optimistic-lock versions");
    }
    return *version;
}

cert::api::contract::intermediate::IntermediateSignedImportResponse
IntermediateActivationService::activateFromFiles(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                                 std::string_view environment, std::string_view name,
                                                 const std::optional<std::string>& requestId,
                                                 const std::filesystem::path& certificatePath,
                                                 const std::filesystem::path& chainPath, bool replaceActive) {
    // Named by the user: a device or a huge file must not be read without end.
    const std::string certificate =
        files_.readRegularFile(certificatePath, cert::x509::CertificateCodec::maximumFileSize);
    const std::string chain =
        files_.readRegularFile(chainPath, cert::x509::CertificateCodec::maximumFileSize);
    // The result is not used, so only an exception from this call keeps the upload below from
    // going out.
    authority_.requireCurrentRootFromChain(baseUrl, std::string(teamCode), std::string(environment), chain);
    // An absent, empty or all-blank id selects the import by name. With an id such as " r1 ", "r1"
    // is sent and `name` is ignored.
    if (!requestId || util::isBlank(*requestId)) {
        return intermediates_.sendSigned(baseUrl, teamCode, environment, name, certificate, chain,
                                         replaceActive);
    }
    return intermediates_.sendSignedByRequestId(baseUrl, teamCode, util::trim(*requestId), environment,
                                                certificate, chain, replaceActive);
}

cert::api::contract::intermediate::IntermediateSignedImportResponse IntermediateActivationService::activate(
    const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope,
    const IntermediateSigningService::SignedIntermediate& signedIntermediate, bool replaceActive) {
    const std::string& requestId = signedIntermediate.requestId;
    const auto pending = intermediates_.pending(baseUrl, scope.team(), scope.environment(), std::nullopt);
    // Entries without an id are skipped, since they could never match the signed request.
    std::map<std::string, cert::api::contract::intermediate::IntermediatePendingRequestSummary> byId;
    for (const auto& item : pending.items) {
        if (item.requestId) {
            byId.emplace(*item.requestId, item);  // the first of an id wins
        }
    }
    const auto found = byId.find(requestId);
    const auto current = intermediates_.current(baseUrl, scope.team(), scope.environment());

    if (found == byId.end()) {
        throw util::StateError("Pending Intermediate request is no longer available: " + requestId);
    }
    const auto& summary = found->second;
    if (summary.requestId != requestId) {
        throw util::StateError("Live Intermediate request ID does not match the signed request: " +
                               requestId);
    }
    // The status is compared without regard to case, so "pending" passes; an absent one becomes ""
    // and is refused.
    if (summary.environment != scope.environment() ||
        !util::equalsIgnoreCase(summary.status.value_or(""), "PENDING")) {
        throw util::StateError("Signed Intermediate request is not pending in the requested scope: " +
                               requestId);
    }
    // Called only for its exception: a response without a usable family version ends here, before
    // the conflict check and before either file is read.
    requiredVersion(current.familyVersion);

    // A blank id counts as no active Intermediate, so `replaceActive` is not needed then.
    const bool active = current.intermediateId && !util::isBlank(*current.intermediateId);
    if (active && !replaceActive) {
        throw failure::CliUserMessageException(
            "An active Intermediate already exists; no signed certificate was activated.",
            failure::CliFailureReason::CONFLICT,
            std::string(
                "Run `keldrow ca intermediate status`, then explicitly retire the active Intermediate or "
                "rerun with --replace-active after reviewing the replacement."));
    }
    const std::string chain = files_.readFile(signedIntermediate.chainPath);
    authority_.requireCurrentRootFromChain(baseUrl, scope.team(), scope.environment(), chain);
    // The active version is demanded only when something is active; otherwise its absence is
    // normal and nullopt is sent.
    const std::optional<std::int64_t> activeVersion =
        active ? std::optional<std::int64_t>(requiredVersion(current.version)) : std::nullopt;
    const std::string certificate = files_.readFile(signedIntermediate.certificatePath);
    const std::int64_t requestVersion = requiredVersion(summary.version);
    const std::int64_t familyVersion = requiredVersion(current.familyVersion);
    // With request version 3, family version 0 and nothing active, the versions sent are 3,
    // nullopt and 0, in that order.
    return intermediates_.sendSignedByRequestId(baseUrl, scope.team(), requestId, scope.environment(),
                                                certificate, chain, replaceActive, requestVersion,
                                                activeVersion, familyVersion);
}

}  // namespace keldrow::cli::service::ca
