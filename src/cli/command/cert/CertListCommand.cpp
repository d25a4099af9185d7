/*
 * Fetches the leaves of the resolved team and environment, prints totals by display status, then a
 * block of rows for each leaf. Status, rows and warnings come from LeafDisplay, and one reading of
 * the clock serves them all, so the totals and the blocks agree. A std::exception raised inside
 * run()'s try block ends in the failure sink.
 */
#include "cli/command/cert/CertListCommand.h"

#include "cli/CliServices.h"
#include "cli/command/cert/LeafDisplay.h"
#include "cli/console/CliUx.h"
#include "cli/service/leaf/LeafCommandService.h"
#include "util/Clock.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command::cert {

void CertListCommand::run() {
    const auto log = util::logger("keldrow.cli.command.cert.CertListCommand");
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        auto& leaves = services().get<service::leaf::LeafCommandService>();
        const auto listing = console::CliUx::withSpinner("Fetching leaf inventory", [&] {
            return leaves.list(baseUrl, scope.teamCode, scope.environment);
        });
        console::CliUx::success("Leaf inventory");
        // An absent list is an error, while a present but empty one is valid and gives a count of
        // 0 and no blocks.
        if (!listing.items) {
            throw util::StateError("The server's leaf listing has no items.");
        }
        const auto& items = *listing.items;
        console::CliUx::row("count", std::to_string(items.size()));
        const util::Instant now = util::Clock::system().now();
        std::size_t active = 0;
        std::size_t expired = 0;
        std::size_t revoked = 0;
        for (const auto& leaf : items) {
            // Counted by the derived status: a leaf listed as active whose notAfter has passed
            // adds to expired, not active. Matching ignores case, and a leaf with no status or
            // another one adds to no total, so the three can sum to less than count.
            const std::string status = util::toUpperCase(LeafDisplay::displayStatus(leaf, now).value_or(""));
            active += status == "ACTIVE";
            expired += status == "EXPIRED";
            revoked += status == "REVOKED";
        }
        console::CliUx::row("active", std::to_string(active));
        console::CliUx::row("expired", std::to_string(expired));
        console::CliUx::row("revoked", std::to_string(revoked));
        for (const auto& leaf : items) {
            console::CliUx::emptyLine();
            LeafDisplay::printRows(leaf, now, false);
            if (const auto warning = LeafDisplay::expiryWarning(leaf, now)) {
                console::CliUx::warnRow("expiry", *warning);
            }
        }
    } catch (const std::exception&) {
        console::CliUx::failGracefully("Leaf listing failed", std::current_exception(), *log);
    }
}

}  // namespace keldrow::cli::command::cert
