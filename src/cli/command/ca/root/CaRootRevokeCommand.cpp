/*
 * Fits revocation into the lifecycle run of the base class: the wording warns of the cascade to
 * descendant certificates, and `change` asks the service for the revocation and maps its answer.
 * Control comes here from the base class's `run`, after both IDs were found equal.
 */
#include "cli/command/ca/root/CaRootRevokeCommand.h"

#include "util/Record.h"

namespace keldrow::cli::command::ca::root {

namespace {

// Values match the fields of `Wording` by position, so a field added or moved there must be
// followed here and in the retire command. The base class refers to this object without copying
// it.
const CaRootLifecycleCommand::Wording wording{
    "Lifecycle warning: urgent Root CA security response",
    "\U0001F6A8 Revoke Server Application Root",
    {{"impact", "The Root is revoked, the family is closed, and new issuance stops"},
     {"cascade", "Descendant Intermediate and leaf certificates are revoked and audited"},
     {"recovery", "The application remains available for creating a replacement Root family"}},
    "Root revocation",
    "Revoking server application Root",
    "Server application Root revoked",
    "familyStatus",
    "revokedAt",
    "rootVersion",
    "operator requested revocation",
    {"server application Root revocation conflict: correlationId=",
     "Root revocation was rejected because server state changed; no Root was revoked.", "keldrow ca status"},
    "keldrow.cli.command.ca.root.CaRootRevokeCommand",
    true,
    "revoked",
};

}  // namespace

CaRootRevokeCommand::CaRootRevokeCommand()
    : CaRootLifecycleCommand("revoke", "Revoke the server-managed application Root", wording) {}

CaRootLifecycleCommand::Outcome CaRootRevokeCommand::change(
    service::ca::ApplicationRootCommandService& service, const client::BaseUrl& baseUrl,
    std::string_view teamCode, std::string_view environment) {
    // Without `--reason`, `reason_` still holds the default from the wording, "operator requested
    // revocation".
    const auto result = service.revoke(baseUrl, rootId_, teamCode, environment, reason_);
    const auto& response = result.response;
    // The third value is `revokedAt`, where retirement passes `retiredAt`; it has to agree with
    // the time label in the wording.
    return {response.rootId,
            response.familyStatus ? std::optional<std::string>(util::enumName(*response.familyStatus))
                                  : std::nullopt,
            response.revokedAt,
            result.expectedVersion,
            result.expectedFamilyVersion,
            response.rootVersion,
            response.familyVersion};
}

}  // namespace keldrow::cli::command::ca::root
