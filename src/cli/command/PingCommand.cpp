/*
 * Proves a sign-in by sending one ping with an access token from the session service and printing
 * the server's message. Diagnostics are applied first, so that they cover the token verification
 * of this call. The success rows are reached only when the call returned without an exception;
 * otherwise the failure report replaces them.
 */
#include "cli/command/PingCommand.h"

#include "cli/CliServices.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "cli/session/CommandSessionService.h"
#include "client/KeldrowClient.h"
#include "util/Log.h"

namespace keldrow::cli::command {

void PingCommand::declareOptions(CliCommandDeclaration& declaration) {
    diag_.declare(declaration);
}

void PingCommand::run() {
    try {
        // Before the session service is used, since tokens checked earlier would fail without the
        // detailed log lines.
        diag_.apply();
        const client::BaseUrl& baseUrl = serverUrl();
        // Always the default team and environment, whatever is stored for the origin.
        const cert::api::contract::scope::PkiScope scope(std::nullopt, std::nullopt);
        const auto& client = services().get<client::KeldrowClient>();
        auto& sessions = services().get<session::CommandSessionService>();
        // The spinner spans the whole session call, token handling included, and passes the
        // lambda's result through.
        const std::optional<std::string> message = console::CliUx::withSpinner("Sending ping to server", [&] {
            return sessions.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
                const auto answer = client.ping(baseUrl, token);
                // An answer without a body gives no message but still counts as a success: the
                // ping is judged by the call returning, not by its text.
                return answer ? answer->message : std::nullopt;
            });
        });
        console::CliUx::success("Authenticated server response received");
        console::processConsole().write(console::CliStream::OUT, "\n");
        console::CliUx::section("\U0001F6F0\uFE0F Connectivity");
        console::CliUx::row("backend", baseUrl.text());
        console::CliUx::row("message", message);
        console::CliUx::row("authentication", "Access token accepted");
        console::processConsole().write(console::CliStream::OUT, "\n");
        console::CliUx::section("\U0001F9ED Next");
        console::CliUx::row("command", "keldrow ca status");
    } catch (const std::exception&) {
        console::CliUx::failGracefully("Ping failed", std::current_exception(),
                                       *util::logger("keldrow.cli.command.PingCommand"));
    }
}

}  // namespace keldrow::cli::command
