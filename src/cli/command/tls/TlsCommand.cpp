/*
 * Registers the five TLS sub-commands and, when run on its own, prints a short usage hint.
 */
#include "cli/command/tls/TlsCommand.h"

#include "cli/command/tls/TlsForgetCommand.h"
#include "cli/command/tls/TlsReplaceCommand.h"
#include "cli/command/tls/TlsShowCommand.h"
#include "cli/command/tls/TlsTofuCommand.h"
#include "cli/command/tls/TlsTrustStoreCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::tls {

void TlsCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<TlsTofuCommand>();
    declaration.subcommand<TlsTrustStoreCommand>();
    declaration.subcommand<TlsShowCommand>();
    declaration.subcommand<TlsReplaceCommand>();
    declaration.subcommand<TlsForgetCommand>();
}

void TlsCommand::run() {
    console::CliUx::info("\U0001F510 TLS trust workflow");
    // These names are written out by hand, not taken from the sub-commands registered in
    // declare(), so a change there needs one here.
    console::CliUx::info("Use: keldrow tls tofu|trust-store|show|replace|forget");
}

}  // namespace keldrow::cli::command::tls
