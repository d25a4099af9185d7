/*
 * Finds one account and prints it. Only the lookup runs under the spinner; the account is returned
 * through it and displayed afterwards.
 */
#include "cli/command/users/UsersShowCommand.h"

#include "cli/CliServices.h"
#include "cli/command/users/UsersCommandSupport.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::users {

void UsersShowCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.parameter(identifier_, "identifier", "Username or user UUID").required();
}

void UsersShowCommand::run() {
    UsersCommandSupport::runGuarded(
        "User lookup failed", "keldrow.cli.command.users.UsersShowCommand", std::nullopt, [&] {
            const client::BaseUrl& baseUrl = serverUrl();
            const auto& client = services().get<client::KeldrowClient>();
            auto& sessions = services().get<session::CommandSessionService>();
            // The account goes on to display with no empty check here, so findUser has to deliver
            // one or throw.
            const auto user = console::CliUx::withSpinner("Finding user account", [&] {
                return UsersCommandSupport::findUser(client, sessions, baseUrl, identifier_);
            });
            UsersCommandSupport::display(user);
        });
}

}  // namespace keldrow::cli::command::users
