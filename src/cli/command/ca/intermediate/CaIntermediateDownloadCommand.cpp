/*
 * Groups the two downloads of public Intermediate material and does no download itself.
 */
#include "cli/command/ca/intermediate/CaIntermediateDownloadCommand.h"

#include "cli/command/ca/intermediate/CaIntermediateDownloadCertificateCommand.h"
#include "cli/command/ca/intermediate/CaIntermediateDownloadChainCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::ca::intermediate {

// Both children run the same base code and differ only in the wording table they pass to it.
void CaIntermediateDownloadCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<CaIntermediateDownloadCertificateCommand>();
    declaration.subcommand<CaIntermediateDownloadChainCommand>();
}

// The hint is fixed text, not built from the declarations, so a child added above has to be added
// here too.
void CaIntermediateDownloadCommand::run() {
    console::CliUx::info("Use: keldrow ca intermediate download certificate|chain");
}

}  // namespace keldrow::cli::command::ca::intermediate
