/*
 * Supplies the revocation variant of the lifecycle command: its texts, its default reason and the
 * service call. The base class runs the sequence and prints the Outcome that change() builds from
 * the service result.
 */
#include "cli/command/ca/intermediate/CaIntermediateRevokeCommand.h"

#include "util/Record.h"

namespace keldrow::cli::command::ca::intermediate {

namespace {

// The entries follow the order of the Wording fields. The false near the end is
// showsExpectedVersions: it makes urgent() true, so a wrong --confirm is refused before the server
// and scope are resolved or the warning is shown.
const CaIntermediateLifecycleCommand::Wording wording{
    "Lifecycle warning: urgent Intermediate security response",
    "\U0001F6A8 Revoke Intermediate",
    {{"impact", "New leaf issuance stops until a replacement Intermediate is activated"},
     {"cascade", "Descendant leaf certificates are revoked and individually audited"},
     {"recovery", "The Root private key remains offline; replacement signing stays offline"}},
    "Intermediate revocation",
    "Revoking Intermediate certificate",
    "Intermediate certificate revoked",
    "status",
    "revokedAt",
    "version",
    "operator requested revocation",
    {"Intermediate revocation conflict: correlationId=",
     "Intermediate revocation was rejected because server state changed; no Intermediate was revoked.",
     "keldrow ca intermediate status"},
    "keldrow.cli.command.ca.intermediate.CaIntermediateRevokeCommand",
    false,
    "revoked",
};

}  // namespace

// The table is held by reference in the base and lives as long as the program.
CaIntermediateRevokeCommand::CaIntermediateRevokeCommand()
    : CaIntermediateLifecycleCommand("revoke", "Revoke an issued Intermediate certificate", wording) {}

CaIntermediateLifecycleCommand::Outcome CaIntermediateRevokeCommand::change(
    service::ca::IntermediateCommandService& service, const client::BaseUrl& baseUrl,
    std::string_view teamCode, std::string_view environment) {
    const auto result = service.revoke(baseUrl, teamCode, environment, intermediateId_, reason_);
    const auto& response = result.response;
    // Same layout as for retirement, with revokedAt as the time. The expected versions are filled
    // in here as well, though the flag in the table keeps them off the screen.
    return {response.intermediateId,
            response.status ? std::optional<std::string>(util::enumName(*response.status)) : std::nullopt,
            response.revokedAt,
            result.expectedVersion,
            result.expectedFamilyVersion,
            response.version,
            response.familyVersion};
}

}  // namespace keldrow::cli::command::ca::intermediate
