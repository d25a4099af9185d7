/*
 * Registers the certificate download as the single sub-command of `keldrow ca root download` and,
 * when run without it, only prints the full command to type.
 */
#include "cli/command/ca/root/CaRootDownloadCommand.h"

#include "cli/command/ca/root/CaRootDownloadCertificateCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::ca::root {

void CaRootDownloadCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<CaRootDownloadCertificateCommand>();
}

void CaRootDownloadCommand::run() {
    console::CliUx::info("Use: keldrow ca root download certificate");
}

}  // namespace keldrow::cli::command::ca::root
