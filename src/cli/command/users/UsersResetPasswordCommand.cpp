/*
 * Replaces an account's password with a server-issued credential and prints that credential. The
 * typed confirmation is checked first, then the account is found and its user name taken, since
 * the reset call is addressed by name and not by id. The credential reaches the user only through
 * the final display call.
 */
#include "cli/command/users/UsersResetPasswordCommand.h"

#include "cli/CliServices.h"
#include "cli/command/users/UsersCommandSupport.h"
#include "cli/console/CliUx.h"
#include "client/PendingServerChange.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::command::users {

using console::CliUx;

void UsersResetPasswordCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.parameter(identifier_, "identifier", "Username or user UUID").required();
    declaration.option(confirm_, "--confirm", "Must exactly match the user identifier").required();
}

void UsersResetPasswordCommand::run() {
    // No conflict text is passed; the reset call below takes no account version.
    UsersCommandSupport::runGuarded(
        "User password reset failed", "keldrow.cli.command.users.UsersResetPasswordCommand", std::nullopt,
        [&] {
            UsersCommandSupport::requireConfirmation(identifier_, confirm_);
            const client::BaseUrl& baseUrl = serverUrl();
            const auto& client = services().get<client::KeldrowClient>();
            auto& sessions = services().get<session::CommandSessionService>();
            const auto user = UsersCommandSupport::findUser(client, sessions, baseUrl, identifier_);
            // No protection check: the bootstrap administrator may need a new credential too.
            const std::string& username = UsersCommandSupport::requireUsername(user);
            // The second text is made from the user name, where delete, for example, passes the
            // fixed listCheck. The object has to be named to live past the request.
            const client::PendingServerChange pending("reset the password of " + util::shellWord(username),
                                                      UsersCommandSupport::resetCheck(username));
            const auto issued = CliUx::withSpinner("Resetting user password", [&] {
                return UsersCommandSupport::withAccessToken(sessions, baseUrl, [&](std::string_view token) {
                    return client.resetUserCredential(baseUrl, token, username);
                });
            });
            // Checked before success is printed, so a reply without a credential ends in an error
            // and not in a success line with no password.
            if (!issued) {
                throw util::StateError("The server sent no new credential.");
            }
            CliUx::success("User password reset");
            UsersCommandSupport::display(*issued);
        });
}

}  // namespace keldrow::cli::command::users
