/*
 * Supplies the wording and the service call for signing out the current session; runLogout()
 * resolves the scope, runs the call and reports the result.
 */
#include "cli/command/auth/LogoutCommand.h"

#include "cli/CliServices.h"
#include "cli/command/auth/LogoutSupport.h"
#include "cli/service/AuthLifecycleCommandService.h"

namespace keldrow::cli::command::auth {

void LogoutCommand::run() {
    static constexpr LogoutWording wording{
        "Signing out current session",
        "Current session revoked and local credentials cleared",
        "Local credentials were cleared, but the server did not confirm session revocation.",
        "current session logout was not confirmed: status={} correlationId={}",
        "Logout failed",
        "keldrow.cli.command.auth.LogoutCommand",
    };
    // Only logout() differs from the all-sessions command. What it throws is handled in
    // runLogout(), where a server refusal becomes a warning and not a failure.
    runLogout(*this, wording,
              [this](const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope) {
                  services().get<service::AuthLifecycleCommandService>().logout(baseUrl, scope);
              });
}

}  // namespace keldrow::cli::command::auth
