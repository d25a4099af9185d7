/*
 * Runs a sign-out passed in as a function and sorts its end into three outcomes: success, a server
 * refusal shown as a warning, and any other standard exception shown as a failure.
 */
#include "cli/command/auth/LogoutSupport.h"

#include "cli/console/CliUx.h"
#include "client/KeldrowHttpException.h"
#include "client/PendingServerChange.h"
#include "util/Log.h"

namespace keldrow::cli::command::auth {

void runLogout(
    command::CliCommandSupport& command, const LogoutWording& wording,
    const std::function<void(const client::BaseUrl&, const cert::api::contract::scope::PkiScope&)>& signOut) {
    // Created outside the try because both handlers write to it.
    const auto log = util::logger(wording.logCategory);
    try {
        const client::BaseUrl& baseUrl = command.serverUrl();
        const auto resolved = command.context().resolveScope(std::nullopt, std::nullopt);
        const cert::api::contract::scope::PkiScope scope(resolved.teamCode, resolved.environment);
        // The local session goes whatever the server did: only a later
        // sign-out of every session makes sure.
        const client::PendingServerChange pending(
            "carried out the sign-out",
            "To be sure it did, sign in again and run `keldrow auth logout-all`.");
        console::CliUx::withSpinner(wording.spinner, [&] { signOut(baseUrl, scope); });
        console::CliUx::success(wording.success);
    } catch (const client::KeldrowHttpException& refused) {
        // This handler stands before the general one, so an HTTP refusal is not reported as a
        // failed command.
        console::CliUx::warn(wording.unconfirmed);
        console::CliUx::row("correlationId", refused.correlationId());
        // The format text is known only at run time, so each wording needs placeholders that fit
        // two arguments: status first, then correlation id.
        log->warn(fmt::runtime(wording.unconfirmedLog), refused.statusCode(), refused.correlationId());
    } catch (const std::exception&) {
        console::CliUx::failGracefully(wording.failedAction, std::current_exception(), *log);
    }
}

}  // namespace keldrow::cli::command::auth
