/*
 * Supplies the retirement part of the shared lifecycle run: its texts, and a `change` that calls
 * the service and turns the answer into the common outcome. The base class does the rest and
 * compares the two IDs before `change` is reached.
 */
#include "cli/command/ca/root/CaRootRetireCommand.h"

#include "util/Record.h"

namespace keldrow::cli::command::ca::root {

namespace {

// Filled by position, so the order must follow the fields of `Wording`; two swapped strings would
// still compile. As a namespace-scope constant it outlives the command, which holds only a
// reference to it.
const CaRootLifecycleCommand::Wording wording{
    "Lifecycle warning: planned Root CA rotation",
    "\u26A0\uFE0F Retire Server Application Root",
    {{"impact", "The family stops issuing new certificates and the Root is archived"},
     {"preserved", "Existing Intermediate and leaf certificates remain unchanged"},
     {"recovery", "A new Root family must be created for future issuance"}},
    "Root retirement",
    "Retiring server application Root",
    "Server application Root retired",
    "familyStatus",
    "retiredAt",
    "rootVersion",
    "operator requested planned retirement",
    {"server application Root retirement conflict: correlationId=",
     "Root retirement was rejected because server state changed; no Root was retired.", "keldrow ca status"},
    "keldrow.cli.command.ca.root.CaRootRetireCommand",
    true,
    "retired",
};

}  // namespace

CaRootRetireCommand::CaRootRetireCommand()
    : CaRootLifecycleCommand("retire", "Retire the server-managed application Root", wording) {}

CaRootLifecycleCommand::Outcome CaRootRetireCommand::change(
    service::ca::ApplicationRootCommandService& service, const client::BaseUrl& baseUrl,
    std::string_view teamCode, std::string_view environment) {
    const auto result = service.retire(baseUrl, rootId_, teamCode, environment, reason_);
    const auto& response = result.response;
    // The expected versions come from the service's result and the last two from the server's
    // response, so the outcome holds the versions the change was based on beside those returned. A
    // missing family status stays empty.
    return {response.rootId,
            response.familyStatus ? std::optional<std::string>(util::enumName(*response.familyStatus))
                                  : std::nullopt,
            response.retiredAt,
            result.expectedVersion,
            result.expectedFamilyVersion,
            response.rootVersion,
            response.familyVersion};
}

}  // namespace keldrow::cli::command::ca::root
