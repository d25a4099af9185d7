/*
 * Fetches the accounts in one step and then prints a count followed by each account. The spinner
 * covers only the fetch, so output starts once the complete list is in memory, and a fetch that
 * throws prints no partial list.
 */
#include "cli/command/users/UsersListCommand.h"

#include "cli/CliServices.h"
#include "cli/command/users/UsersCommandSupport.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command::users {

using console::CliUx;

void UsersListCommand::run() {
    UsersCommandSupport::runGuarded("User listing failed", "keldrow.cli.command.users.UsersListCommand",
                                    std::nullopt, [&] {
                                        const client::BaseUrl& baseUrl = serverUrl();
                                        const auto& client = services().get<client::KeldrowClient>();
                                        auto& sessions = services().get<session::CommandSessionService>();
                                        const auto users = CliUx::withSpinner("Fetching user accounts", [&] {
                                            return UsersCommandSupport::listUsers(client, sessions, baseUrl);
                                        });
                                        CliUx::success("\U0001F465 User accounts");
                                        // An empty list still prints a count of 0 and then skips
                                        // the loop.
                                        CliUx::row("count", std::to_string(users.size()));
                                        for (const auto& user : users) {
                                            // The line break is written before each account, which
                                            // parts the first one from the count row and adds none
                                            // after the last.
                                            console::processConsole().write(console::CliStream::OUT, "\n");
                                            UsersCommandSupport::display(user);
                                        }
                                    });
}

}  // namespace keldrow::cli::command::users
