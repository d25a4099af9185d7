#include "cli/command/cert/CertCommand.h"

#include "cli/command/cert/CertInspectCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::cert {

void CertCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<CertInspectCommand>();
}

void CertCommand::run() {
    console::CliUx::info("Use: keldrow cert generate|inspect|list|show|download|artifact|revoke|revocations");
}

}  // namespace keldrow::cli::command::cert
