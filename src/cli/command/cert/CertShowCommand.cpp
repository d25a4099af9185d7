/*
 * Looks up one leaf by issuance id within the resolved scope and prints it through LeafDisplay,
 * the printer that cert list uses too, here with the record id row added. The success line comes
 * after the lookup, so a lookup that throws leaves no heading without rows.
 */
#include "cli/command/cert/CertShowCommand.h"

#include "cli/CliServices.h"
#include "cli/command/cert/LeafDisplay.h"
#include "cli/console/CliUx.h"
#include "cli/service/leaf/LeafCommandService.h"
#include "util/Clock.h"
#include "util/Log.h"

namespace keldrow::cli::command::cert {

void CertShowCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(issuanceId_, "--issuance-id", "Leaf issuance ID").required();
}

void CertShowCommand::run() {
    const auto log = util::logger("keldrow.cli.command.cert.CertShowCommand");
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        auto& leaves = services().get<service::leaf::LeafCommandService>();
        const auto leaf = console::CliUx::withSpinner("Fetching leaf detail", [&] {
            return leaves.find(baseUrl, scope.teamCode, scope.environment, *issuanceId_);
        });
        // Read once after the fetch, so the expiry test in printRows() uses the time of display.
        const util::Instant now = util::Clock::system().now();
        console::CliUx::success("Leaf certificate detail");
        LeafDisplay::printRows(leaf, now, true);
    } catch (const std::exception&) {
        console::CliUx::failGracefully("Leaf detail failed", std::current_exception(), *log);
    }
}

}  // namespace keldrow::cli::command::cert
