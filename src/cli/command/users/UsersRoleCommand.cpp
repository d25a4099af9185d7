/*
 * Gives an account one of the built-in roles and prints the account as the server returns it. The
 * account is found first, checked for protection and reduced to its id; the role word is turned
 * into a role code only when the request is built inside the token callback. What is printed at
 * the end is the server's answer, not the copy from the lookup.
 */
#include "cli/command/users/UsersRoleCommand.h"

#include "auth/api/AssignUserRoleRequest.h"
#include "auth/api/BuiltInRole.h"
#include "cli/CliServices.h"
#include "cli/command/users/UsersCommandSupport.h"
#include "cli/console/CliUx.h"
#include "client/PendingServerChange.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::command::users {

using console::CliUx;

void UsersRoleCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.parameter(identifier_, "identifier", "Username or user UUID").required();
    declaration.option(role_, "--role", "Built-in role: admin, operator, or viewer").required();
}

void UsersRoleCommand::run() {
    // No conflict text is passed; the request below sets a role code and no expected version.
    UsersCommandSupport::runGuarded(
        "User role assignment failed", "keldrow.cli.command.users.UsersRoleCommand", std::nullopt, [&] {
            const client::BaseUrl& baseUrl = serverUrl();
            const auto& client = services().get<client::KeldrowClient>();
            auto& sessions = services().get<session::CommandSessionService>();
            const auto user = UsersCommandSupport::findUser(client, sessions, baseUrl, identifier_);
            // Has to come before the request, as nothing later in this method looks at protection.
            UsersCommandSupport::requireUnprotected(user);
            const auto& id = UsersCommandSupport::requireId(user);
            const client::PendingServerChange pending("assigned the role to " + util::shellWord(identifier_),
                                                      std::string(UsersCommandSupport::listCheck));
            const auto updated = CliUx::withSpinner("Assigning user role", [&] {
                return UsersCommandSupport::withAccessToken(sessions, baseUrl, [&](std::string_view token) {
                    // Parsed here, so an unknown role is found after the lookup and sends nothing.
                    auth::api::AssignUserRoleRequest request;
                    request.roleCode = std::string(auth::api::BuiltInRole::fromCliValue(role_).code());
                    return client.assignUserRole(baseUrl, token, id, request);
                });
            });
            // updated is dereferenced below, so an empty answer has to end here.
            if (!updated) {
                throw util::StateError("The server sent no updated user account.");
            }
            CliUx::success("User role assigned");
            UsersCommandSupport::display(*updated);
        });
}

}  // namespace keldrow::cli::command::users
