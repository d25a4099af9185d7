/*
 * Removes the stored TLS trust profile of one origin and then prints the tls tofu command for that
 * origin as the next step. The origin is normalized first, and that one form serves the removal,
 * the messages and the printed command.
 */
#include "cli/command/tls/TlsForgetCommand.h"

#include "cli/CliServices.h"
#include "cli/config/CliConnectionStore.h"
#include "cli/console/CliUx.h"
#include "client/tls/origin/TlsOrigin.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/PrintedCommand.h"

namespace keldrow::cli::command::tls {

void TlsForgetCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(origin_, "--origin", "HTTPS origin, including optional port").required();
    declaration.flag(yes_, "--yes", "Confirm removal of the persisted trust profile").required();
}

void TlsForgetCommand::run() {
    try {
        if (!yes_) {
            // The parser already requires the flag; this keeps the rule when the
            // command is run some other way.
            throw util::ArgumentError("Pass --yes to confirm forgetting this origin's TLS trust.");
        }
        const auto origin = client::tls::origin::TlsOrigin::normalize(origin_);
        // Built before the store is touched, so an exception here leaves the profile in place.
        const std::string next =
            util::PrintedCommand("keldrow tls tofu").option("--origin", origin.toString()).text();
        // False means there was no profile to remove. That is a warning, not a failure, and the
        // next step is printed in both cases.
        if (services().get<config::CliConnectionStore>().removeTlsProfile(origin)) {
            console::CliUx::success("TLS trust profile forgotten");
            console::CliUx::row("origin", origin.toString());
        } else {
            console::CliUx::warn("\U0001F9E9 No persisted TLS profile exists for " + origin.toString());
        }
        console::CliUx::next(next);
    } catch (const std::exception&) {
        console::CliUx::failGracefully("TLS trust forget failed", std::current_exception(),
                                       *util::logger("keldrow.cli.command.tls.TlsForgetCommand"));
    }
}

}  // namespace keldrow::cli::command::tls
