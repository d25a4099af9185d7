/*
 * Looks up one account and prints where its credential stands. Everything runs inside the lambda
 * given to runGuarded: the identifier leads to the account, the account to its user name, and the
 * name to the state, which is fetched with an access token under a spinner.
 */
#include "cli/command/users/UsersCredentialStateCommand.h"

#include "cli/CliServices.h"
#include "cli/command/users/UsersCommandSupport.h"
#include "cli/console/CliUx.h"
#include "util/Errors.h"

namespace keldrow::cli::command::users {

using console::CliUx;

void UsersCredentialStateCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.parameter(identifier_, "identifier", "Username or user UUID").required();
}

void UsersCredentialStateCommand::run() {
    // std::nullopt fills the place where other commands pass their version conflict text; no
    // version is sent here.
    UsersCommandSupport::runGuarded(
        "Credential state lookup failed", "keldrow.cli.command.users.UsersCredentialStateCommand",
        std::nullopt, [&] {
            const client::BaseUrl& baseUrl = serverUrl();
            const auto& client = services().get<client::KeldrowClient>();
            auto& sessions = services().get<session::CommandSessionService>();
            const auto user = UsersCommandSupport::findUser(client, sessions, baseUrl, identifier_);
            // The state is asked for by the listed user name, also when a UUID was typed.
            const std::string& username = UsersCommandSupport::requireUsername(user);
            const auto state = CliUx::withSpinner("Fetching credential state", [&] {
                return UsersCommandSupport::withAccessToken(sessions, baseUrl, [&](std::string_view token) {
                    return client.getUserCredentialState(baseUrl, token, username);
                });
            });
            // An empty answer has to leave the lambda here, before the success line is printed and
            // before state is dereferenced.
            if (!state) {
                throw util::StateError("The server sent no credential state.");
            }
            CliUx::success("User credential state");
            UsersCommandSupport::display(*state);
        });
}

}  // namespace keldrow::cli::command::users
