/*
 * Changes the display name, email address or status of one account and prints the server's answer.
 * The account is read first because the request carries all three fields: those not given on the
 * command line are filled from the copy just read. The version of that same copy goes along, so
 * values and version must come from one lookup; pairing old values with a newer version could
 * overwrite a change made in between.
 */
#include "cli/command/users/UsersUpdateCommand.h"

#include "cli/CliServices.h"
#include "cli/command/users/UsersCommandSupport.h"
#include "cli/console/CliUx.h"
#include "client/PendingServerChange.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::command::users {

using console::CliUx;

// None of the three options is marked as required; run checks that at least one was given.
void UsersUpdateCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.parameter(identifier_, "identifier", "Username or user UUID").required();
    declaration.option(displayName_, "--display-name", "Replacement display name");
    declaration.option(email_, "--email", "Replacement email address");
    declaration.option(status_, "--status", "Account status: active or disabled");
}

void UsersUpdateCommand::run() {
    UsersCommandSupport::runGuarded(
        "User update failed", "keldrow.cli.command.users.UsersUpdateCommand",
        "User account changed on the server; no update was applied. Run the command again to refresh it.",
        [&] {
            const client::BaseUrl& baseUrl = serverUrl();
            const auto& client = services().get<client::KeldrowClient>();
            auto& sessions = services().get<session::CommandSessionService>();
            const auto user = CliUx::withSpinner("Finding user account", [&] {
                return UsersCommandSupport::findUser(client, sessions, baseUrl, identifier_);
            });
            UsersCommandSupport::requireUnprotected(user);
            // Tests whether the options were given, not what they hold, so an empty --email gets
            // past this point and on to UsersCommandSupport::email. It runs after the lookup, so a
            // failed lookup is reported before a missing option.
            if (!displayName_ && !email_ && !status_) {
                throw util::ArgumentError("Provide at least one of --display-name, --email, or --status");
            }
            auth::api::UpdateUserRequest request;
            // An unchanged status goes back exactly as the server sent it.
            request.status =
                status_ ? std::optional<std::string>(UsersCommandSupport::statusCode(*status_)) : user.status;
            request.expectedVersion = user.version;
            // With only --email given, displayName and status are the looked-up values and just
            // the address comes from the command line.
            request.displayName =
                displayName_ ? UsersCommandSupport::required(displayName_, "display name") : user.displayName;
            request.email = email_ ? UsersCommandSupport::email(email_) : user.email;
            const auto& id = UsersCommandSupport::requireId(user);
            const client::PendingServerChange pending(
                "updated the user account " + util::shellWord(identifier_),
                std::string(UsersCommandSupport::listCheck));
            const auto updated = CliUx::withSpinner("Updating user account", [&] {
                return UsersCommandSupport::withAccessToken(sessions, baseUrl, [&](std::string_view token) {
                    return client.updateUser(baseUrl, token, id, request);
                });
            });
            if (!updated) {
                throw util::StateError("The server sent no updated user account.");
            }
            CliUx::success("User account updated");
            UsersCommandSupport::display(*updated);
        });
}

}  // namespace keldrow::cli::command::users
