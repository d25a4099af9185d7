/*
 * Forms the root of the command tree. The declare step names the command types directly below
 * `keldrow`, and the run step answers a bare `keldrow` with two information messages. The version
 * comes from the configuration held by the services, not from a constant here.
 */
#include "cli/KeldrowCli.h"

#include "cli/CliServices.h"
#include "cli/command/CompletionCommand.h"
#include "cli/command/ConfigCommand.h"
#include "cli/command/MeCommand.h"
#include "cli/command/PingCommand.h"
#include "cli/command/VersionCommand.h"
#include "cli/command/auth/AuthCommand.h"
#include "cli/command/ca/CaCommand.h"
#include "cli/command/cert/CertCommand.h"
#include "cli/command/tls/TlsCommand.h"
#include "cli/command/users/UsersCommand.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli {

void KeldrowCli::declare(CliCommandDeclaration& declaration) {
    // One line per command group, in the order help lists them: auth, me, ping,
    // version, config, completion, tls, ca, cert, users.
    declaration.subcommand<command::auth::AuthCommand>();
    declaration.subcommand<command::MeCommand>();
    declaration.subcommand<command::PingCommand>();
    declaration.subcommand<command::VersionCommand>();
    declaration.subcommand<command::ConfigCommand>();
    declaration.subcommand<command::CompletionCommand>();
    declaration.subcommand<command::tls::TlsCommand>();
    declaration.subcommand<command::ca::CaCommand>();
    declaration.subcommand<command::cert::CertCommand>();
    declaration.subcommand<command::users::UsersCommand>();
}

void KeldrowCli::run() {
    // The version callback of KeldrowCommandLineFactory uses the same lookup, so this message and
    // --version name the same version.
    console::CliUx::info("Keldrow CLI version " +
                         command::VersionCommand::currentVersion(services().configuration()));
    // The adjacent literals join into one message, so the space that ends a piece has to stay when
    // the list is edited.
    console::CliUx::info(
        "Use: keldrow me, keldrow auth device, keldrow users, keldrow tls "
        "show|tofu|trust-store|replace|forget, "
        "keldrow ca status");
}

}  // namespace keldrow::cli
