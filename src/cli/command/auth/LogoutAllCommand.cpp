/*
 * Supplies the wording and the service call for signing out every session; runLogout() does the
 * rest, from resolving the scope to reporting failures.
 */
#include "cli/command/auth/LogoutAllCommand.h"

#include "cli/CliServices.h"
#include "cli/command/auth/LogoutSupport.h"
#include "cli/service/AuthLifecycleCommandService.h"

namespace keldrow::cli::command::auth {

void LogoutAllCommand::run() {
    static constexpr LogoutWording wording{
        "Signing out all sessions",
        "All server sessions revoked and local credentials cleared",
        "Local credentials were cleared, but the server did not confirm all-session revocation.",
        "all-session logout was not confirmed: status={} correlationId={}",
        "Logout-all failed",
        "keldrow.cli.command.auth.LogoutAllCommand",
    };
    // The lambda only picks logoutAll(); it runs inside runLogout(), under its spinner and its
    // handlers, so it needs no error handling of its own.
    runLogout(*this, wording,
              [this](const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope) {
                  services().get<service::AuthLifecycleCommandService>().logoutAll(baseUrl, scope);
              });
}

}  // namespace keldrow::cli::command::auth
