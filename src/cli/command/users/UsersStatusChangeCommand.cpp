/*
 * Carries out a status change for whichever subclass supplied the wording; the steps are the same
 * for both directions, and only the texts and the status code differ. Confirmation comes first,
 * then lookup and protection check, then the update, which is given the whole account as just
 * read.
 */
#include "cli/command/users/UsersStatusChangeCommand.h"

#include "cli/CliServices.h"
#include "cli/command/users/UsersCommandSupport.h"
#include "cli/console/CliUx.h"
#include "client/PendingServerChange.h"
#include "util/Text.h"

namespace keldrow::cli::command::users {

using console::CliUx;

void UsersStatusChangeCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.parameter(identifier_, "identifier", "Username or user UUID").required();
    declaration.option(confirm_, "--confirm", "Must exactly match the user identifier").required();
}

void UsersStatusChangeCommand::run() {
    // The failure title, log category and conflict warning come from wording_, so wrong texts in a
    // subclass would misreport an otherwise correct change.
    UsersCommandSupport::runGuarded(wording_.action, wording_.logCategory, wording_.conflict, [&] {
        UsersCommandSupport::requireConfirmation(identifier_, confirm_);
        const client::BaseUrl& baseUrl = serverUrl();
        const auto& client = services().get<client::KeldrowClient>();
        auto& sessions = services().get<session::CommandSessionService>();
        const auto user = UsersCommandSupport::findUser(client, sessions, baseUrl, identifier_);
        UsersCommandSupport::requireUnprotected(user);
        // Sent even when the account already has the status; the answer is not shown.
        const client::PendingServerChange pending(
            "changed the status of the user account " + util::shellWord(identifier_),
            std::string(UsersCommandSupport::listCheck));
        CliUx::withSpinner(wording_.spinner, [&] {
            UsersCommandSupport::withAccessToken(sessions, baseUrl, [&](std::string_view token) {
                UsersCommandSupport::updateStatus(client, baseUrl, token, user, wording_.status);
            });
        });
        CliUx::success(wording_.success);
        // Only the identity is shown, because user was read before the change and holds the status
        // from that time.
        UsersCommandSupport::displayIdentity(user);
    });
}

}  // namespace keldrow::cli::command::users
