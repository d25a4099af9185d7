/*
 * Deletes one account after a typed confirmation and a stated reason. Input that needs no server
 * is checked first; then the account is looked up, its protection and id are checked, and the
 * delete goes out with the version just read. That version ties the request to the state the
 * lookup saw.
 */
#include "cli/command/users/UsersDeleteCommand.h"

#include "cli/CliServices.h"
#include "cli/command/users/UsersCommandSupport.h"
#include "cli/console/CliUx.h"
#include "client/PendingServerChange.h"
#include "util/Text.h"

namespace keldrow::cli::command::users {

using console::CliUx;

void UsersDeleteCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.parameter(identifier_, "identifier", "Username or user UUID").required();
    declaration.option(confirm_, "--confirm", "Must exactly match the user identifier").required();
    declaration.option(reason_, "--reason", "Reason recorded in the audit event (maximum 300 characters)")
        .required();
}

void UsersDeleteCommand::run() {
    UsersCommandSupport::runGuarded(
        "User delete failed", "keldrow.cli.command.users.UsersDeleteCommand",
        "User account changed on the server; no delete was applied. Run the command again to refresh it.",
        [&] {
            // The confirmation is compared with the identifier as typed, so a UUID has to be
            // repeated as a UUID even though the account also has a user name.
            UsersCommandSupport::requireConfirmation(identifier_, confirm_);
            auth::api::DeleteUserRequest request;
            // Prepared before the lookup, so a reason refused here costs no request.
            request.reason = UsersCommandSupport::deletionReason(reason_);
            const client::BaseUrl& baseUrl = serverUrl();
            const auto& client = services().get<client::KeldrowClient>();
            auto& sessions = services().get<session::CommandSessionService>();
            const auto user = UsersCommandSupport::findUser(client, sessions, baseUrl, identifier_);
            UsersCommandSupport::requireUnprotected(user);
            request.expectedVersion = user.version;
            const auto& id = UsersCommandSupport::requireId(user);
            // Named so that it lives until the lambda ends; an unnamed temporary would be gone
            // before deleteUser is called.
            const client::PendingServerChange pending(
                "deleted the user account " + util::shellWord(identifier_),
                std::string(UsersCommandSupport::listCheck));
            CliUx::withSpinner("Deleting user account", [&] {
                UsersCommandSupport::withAccessToken(sessions, baseUrl, [&](std::string_view token) {
                    client.deleteUser(baseUrl, token, id, request);
                });
            });
            CliUx::success("User account deleted");
            // Prints the account as the lookup returned it, because no result of deleteUser is
            // used.
            UsersCommandSupport::displayIdentity(user);
        });
}

}  // namespace keldrow::cli::command::users
