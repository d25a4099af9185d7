/*
 * Groups the Intermediate CA commands under one parent. declare() registers a child command type
 * for each verb, and the work is done in those children; the parent's own run() only prints a
 * usage hint and contacts no server.
 */
#include "cli/command/ca/intermediate/CaIntermediateCommand.h"

#include "cli/command/ca/intermediate/CaIntermediateActivateCommand.h"
#include "cli/command/ca/intermediate/CaIntermediateDownloadCommand.h"
#include "cli/command/ca/intermediate/CaIntermediateRequestCommand.h"
#include "cli/command/ca/intermediate/CaIntermediateRetireCommand.h"
#include "cli/command/ca/intermediate/CaIntermediateRevokeCommand.h"
#include "cli/command/ca/intermediate/CaIntermediateSetupCommand.h"
#include "cli/command/ca/intermediate/CaIntermediateShowCommand.h"
#include "cli/command/ca/intermediate/CaIntermediateSignCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::ca::intermediate {

void CaIntermediateCommand::declare(CliCommandDeclaration& declaration) {
    // One line per child, in help order: status, download, create, setup, sign,
    // activate, retire, revoke.
    declaration.subcommand<CaIntermediateShowCommand>();
    // A group of its own, with certificate and chain as children.
    declaration.subcommand<CaIntermediateDownloadCommand>();
    // Listed to the operator as create, the name its constructor passes on, not as request.
    declaration.subcommand<CaIntermediateRequestCommand>();
    // Runs the request, the signing and the activation in one go, for a machine that has both the
    // server connection and the Root backup.
    declaration.subcommand<CaIntermediateSetupCommand>();
    declaration.subcommand<CaIntermediateSignCommand>();
    declaration.subcommand<CaIntermediateActivateCommand>();
    // Retire and revoke share one base class and differ in their wording table and the service
    // call.
    declaration.subcommand<CaIntermediateRetireCommand>();
    declaration.subcommand<CaIntermediateRevokeCommand>();
}

void CaIntermediateCommand::run() {
    console::CliUx::info("Use: keldrow ca intermediate status|create|sign|setup|activate|retire|revoke");
}

}  // namespace keldrow::cli::command::ca::intermediate
