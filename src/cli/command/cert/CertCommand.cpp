/*
 * Registers the certificate sub-commands and, when run without one, prints a line that names them.
 */
#include "cli/command/cert/CertCommand.h"

#include "cli/command/cert/CertDownloadArtifactCommand.h"
#include "cli/command/cert/CertDownloadCommand.h"
#include "cli/command/cert/CertGenerateCommand.h"
#include "cli/command/cert/CertInspectCommand.h"
#include "cli/command/cert/CertListCommand.h"
#include "cli/command/cert/CertRevocationsCommand.h"
#include "cli/command/cert/CertRevokeCommand.h"
#include "cli/command/cert/CertShowCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::cert {

// The template arguments are the sole link to the sub-commands, whose names come from their own
// constructors: CertDownloadArtifactCommand, for instance, appears as "artifact".
void CertCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<CertGenerateCommand>();
    declaration.subcommand<CertInspectCommand>();
    declaration.subcommand<CertListCommand>();
    declaration.subcommand<CertShowCommand>();
    declaration.subcommand<CertDownloadCommand>();
    declaration.subcommand<CertDownloadArtifactCommand>();
    declaration.subcommand<CertRevokeCommand>();
    declaration.subcommand<CertRevocationsCommand>();
}

void CertCommand::run() {
    // Written out by hand in the order of declare(), so a sub-command added or renamed there needs
    // the same change here.
    console::CliUx::info("Use: keldrow cert generate|inspect|list|show|download|artifact|revoke|revocations");
}

}  // namespace keldrow::cli::command::cert
