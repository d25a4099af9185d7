/*
 * Creates a user account and shows the one-time credential the server issues for it. The options
 * are checked and copied into the request first, so bad input ends the run before the session
 * service is asked for a token. Only then is the pending change noted and the call made, all
 * within runGuarded(), which reports failures.
 */
#include "cli/command/users/UsersCreateCommand.h"

#include "auth/api/BuiltInRole.h"
#include "cli/CliServices.h"
#include "cli/command/users/UsersCommandSupport.h"
#include "cli/console/CliUx.h"
#include "client/PendingServerChange.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::command::users {

using console::CliUx;

void UsersCreateCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(username_, "--username", "Login username").required();
    declaration.option(displayName_, "--display-name", "Human-readable display name").required();
    declaration.option(email_, "--email", "User email address").required();
    // Not marked required: when it is omitted, the value role_ already holds goes through the same
    // lookup in run().
    declaration.option(role_, "--role", "Built-in role: admin, operator, or viewer");
}

void UsersCreateCommand::run() {
    // Passes no conflict warning, so a 409 takes the ordinary failure path.
    UsersCommandSupport::runGuarded(
        "User creation failed", "keldrow.cli.command.users.UsersCreateCommand", std::nullopt, [&] {
            const client::BaseUrl& baseUrl = serverUrl();
            auth::api::CreateUserRequest request;
            request.username = UsersCommandSupport::required(username_, "username");
            request.displayName = UsersCommandSupport::required(displayName_, "display name");
            request.email = UsersCommandSupport::email(email_);
            request.roleCode = std::string(auth::api::BuiltInRole::fromCliValue(role_).code());
            const auto& client = services().get<client::KeldrowClient>();
            auto& sessions = services().get<session::CommandSessionService>();
            // Has to exist before the call and stay in scope through it, since its text is for a
            // run where the account may have been created but no answer arrived. It reads
            // `request.username`, so it must also follow the checks that fill that field.
            const client::PendingServerChange pending(
                "created the user account " + util::shellWord(*request.username),
                UsersCommandSupport::resetCheck(*request.username));
            const auto issued = CliUx::withSpinner("Creating user account", [&] {
                return UsersCommandSupport::withAccessToken(sessions, baseUrl, [&](std::string_view token) {
                    return client.createUser(baseUrl, token, request);
                });
            });
            // The call has already returned here, so the account may exist even though there is no
            // credential to show; throwing keeps the success line from being printed.
            if (!issued) {
                throw util::StateError("The server sent no credential for the new user account.");
            }
            CliUx::success("User account created");
            UsersCommandSupport::display(*issued);
        });
}

}  // namespace keldrow::cli::command::users
