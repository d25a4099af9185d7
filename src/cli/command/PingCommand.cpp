#include "cli/command/PingCommand.h"

#include "cli/CliConsole.h"
#include "cli/CliServices.h"
#include "cli/CliUx.h"
#include "cli/session/CommandSessionService.h"
#include "client/KeldrowClient.h"
#include "util/Log.h"

namespace keldrow::cli::command {

void PingCommand::declareOptions(CliCommandDeclaration& declaration) {
    diag_.declare(declaration);
}

void PingCommand::run() {
    try {
        diag_.apply();
        const std::string baseUrl = resolveBaseUrl().value();
        // Always the default team and environment, whatever is stored for the origin.
        const cert::api::contract::scope::PkiScope scope(std::nullopt, std::nullopt);
        const auto& client = services().get<client::KeldrowClient>();
        auto& sessions = services().get<session::CommandSessionService>();
        const std::optional<std::string> message = CliUx::withSpinner("Sending ping to server", [&] {
            return sessions.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
                const auto answer = client.ping(baseUrl, token);
                return answer ? answer->message : std::nullopt;
            });
        });
        CliUx::success("Authenticated server response received");
        processConsole().write(CliStream::OUT, "\n");
        CliUx::section("\U0001F6F0\uFE0F Connectivity");
        CliUx::row("backend", baseUrl);
        CliUx::row("message", message);
        CliUx::row("authentication", "Access token accepted");
        processConsole().write(CliStream::OUT, "\n");
        CliUx::section("\U0001F9ED Next");
        CliUx::row("command", "keldrow ca status");
    } catch (const std::exception&) {
        CliUx::failGracefully("Ping failed", std::current_exception(),
                              *util::logger("keldrow.cli.command.PingCommand"));
    }
}

}  // namespace keldrow::cli::command
