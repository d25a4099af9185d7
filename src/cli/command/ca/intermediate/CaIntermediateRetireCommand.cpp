/*
 * Supplies the retirement variant of the lifecycle command: its texts, its default reason and the
 * service call. The base class runs the sequence and prints the Outcome that change() builds from
 * the service result.
 */
#include "cli/command/ca/intermediate/CaIntermediateRetireCommand.h"

#include "util/Record.h"

namespace keldrow::cli::command::ca::intermediate {

namespace {

// Filled by position, so the entries must keep the order of the Wording fields. The true near the
// end is showsExpectedVersions: it makes urgent() false, which puts the confirmation after the
// warning and shows the versions that were sent.
const CaIntermediateLifecycleCommand::Wording wording{
    "Lifecycle warning: planned Intermediate rotation",
    "\u26A0\uFE0F Retire Intermediate",
    {{"impact", "The Intermediate leaves the active signing path"},
     {"preserved", "Existing leaf certificates remain unchanged"},
     {"recovery", "The family remains degraded until a replacement is activated"}},
    "Intermediate retirement",
    "Retiring Intermediate certificate",
    "Intermediate certificate retired",
    "status",
    "retiredAt",
    "version",
    "operator requested planned retirement",
    {"Intermediate retirement conflict: correlationId=",
     "Intermediate retirement was rejected because server state changed; no Intermediate was retired.",
     "keldrow ca intermediate status"},
    "keldrow.cli.command.ca.intermediate.CaIntermediateRetireCommand",
    true,
    "retired",
};

}  // namespace

// The base copies the default reason out of the table here and keeps a reference to the rest.
CaIntermediateRetireCommand::CaIntermediateRetireCommand()
    : CaIntermediateLifecycleCommand("retire", "Retire an issued Intermediate certificate", wording) {}

CaIntermediateLifecycleCommand::Outcome CaIntermediateRetireCommand::change(
    service::ca::IntermediateCommandService& service, const client::BaseUrl& baseUrl,
    std::string_view teamCode, std::string_view environment) {
    const auto result = service.retire(baseUrl, teamCode, environment, intermediateId_, reason_);
    const auto& response = result.response;
    // Also positional: the expected versions are those the service attached to the request, the
    // last two those in the server's answer. A missing status stays empty and is not dereferenced.
    return {response.intermediateId,
            response.status ? std::optional<std::string>(util::enumName(*response.status)) : std::nullopt,
            response.retiredAt,
            result.expectedVersion,
            result.expectedFamilyVersion,
            response.version,
            response.familyVersion};
}

}  // namespace keldrow::cli::command::ca::intermediate
