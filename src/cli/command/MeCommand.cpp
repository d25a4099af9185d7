/*
 * Asks the server who owns the stored session and prints the answer as rows. The base URL is
 * resolved first, then the scope, and both select the session whose access token is handed to the
 * client call. An answer that lacks the account, its id or its roles is turned into an exception
 * and reported like a failed call.
 */
#include "cli/command/MeCommand.h"

#include "cli/CliServices.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "cli/session/CommandSessionService.h"
#include "client/KeldrowClient.h"
#include "util/Log.h"

namespace keldrow::cli::command {

namespace {

// Puts the separator before every role but the first, so two codes give "A, B" and an empty list
// gives an empty string.
std::string joinedRoles(const std::vector<std::string>& codes) {
    std::string joined;
    for (const std::string& code : codes) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += console::CliUx::humanRole(code);
    }
    return joined;
}

}  // namespace

void MeCommand::run() {
    try {
        // Has to come before resolveScope(), so that a `--base-url` of this run decides which
        // origin the scope is read for.
        const client::BaseUrl& baseUrl = serverUrl();
        const auto resolved = resolveScope();
        const cert::api::contract::scope::PkiScope scope(resolved.teamCode, resolved.environment);
        const auto& client = services().get<client::KeldrowClient>();
        // The session service supplies the token to the lambda; the command itself never holds it.
        const auto user = services().get<session::CommandSessionService>().executeWithValidAccessToken(
            baseUrl, scope, [&](std::string_view token) { return client.currentUser(baseUrl, token); });
        console::CliUx::success("Authenticated identity");
        console::processConsole().write(console::CliStream::OUT, "\n");
        console::CliUx::section("\U0001F464 User");
        if (!user) {
            throw util::StateError("The server named no account.");
        }
        console::CliUx::row("displayName", user->displayName);
        console::CliUx::row("username", user->username);
        console::CliUx::row("email", user->email);
        // Checked only when its row is due, so the name, username and email rows are already on
        // the screen when this throws.
        if (!user->id) {
            throw util::StateError("The server named the account without its id.");
        }
        console::CliUx::row("id", user->id->toString());
        if (!user->roleCodes) {
            throw util::StateError("The server named the account without its roles.");
        }
        console::CliUx::row("role", joinedRoles(*user->roleCodes));
        console::CliUx::row("status", console::CliUx::humanStatus(user->status));
        console::CliUx::row("protectedAccount", user->protectedAccount ? "Yes" : "No");
        console::CliUx::row("backend", baseUrl.text());
    } catch (const std::exception&) {
        console::CliUx::failGracefully("Identity lookup failed", std::current_exception(),
                                       *util::logger("keldrow.cli.command.MeCommand"));
    }
}

}  // namespace keldrow::cli::command
