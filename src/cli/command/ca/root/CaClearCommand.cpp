/*
 * Removes a local root CA, but only when the run brings a token that the token store accepts for
 * the same name and storage location. The name is checked first, then the warning is printed, then
 * the confirmation is cleaned and tested. An accepted token leads to the removal; otherwise a new
 * token is issued and the run ends as a user-input failure that shows it. The refusal therefore
 * leaves through the same handler as real errors.
 */
#include "cli/command/ca/root/CaClearCommand.h"

#include "cli/CliServices.h"
#include "cli/command/ca/root/CaRootOutput.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/failure/CliWithheldMessageException.h"
#include "cli/service/ca/CaClearConfirmationTokenStore.h"
#include "cli/service/ca/LocalCaService.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command::ca::root {

void CaClearCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(name_, "--name", "Local CA name to clear").required();
    declaration.option(confirm_, "--confirm",
                       "Destructive-operation token. Run once without this option to get required token.");
    storage_.declare(declaration);
}

// Control characters go first and trimming comes second, so blanks next to a removed character are
// trimmed too. For example, " ab", a tab, "c " and a newline become "abc".
std::string CaClearCommand::sanitizeConfirmation(const std::optional<std::string>& confirmation) {
    if (!confirmation) {
        return {};
    }
    std::string kept;
    for (const char c : *confirmation) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20;
        // the cast makes it 195, so it is kept.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            kept.push_back(c);
        }
    }
    return util::trim(kept);
}

void CaClearCommand::run() {
    try {
        // The same resolved request serves the lookup, the token and the removal, so a token is
        // tied to the location it was issued for.
        const auto storage =
            storage_.resolve(context(), services().configuration().text(config::keys::caHome));
        auto& localCas = services().get<service::ca::LocalCaService>();
        // Nothing to confirm for a name the store does not hold: no token is handed out.
        if (!localCas.holds({name_, storage.request})) {
            throw failure::CliUserMessageException("No local root CA found for name: " + util::trim(name_),
                                                   failure::CliFailureReason::USER_INPUT,
                                                   std::optional<std::string>("keldrow ca root list"));
        }
        console::CliUx::warn("Danger zone: removing local root material");
        CaRootOutput::emptyLine();
        console::CliUx::section("\u26A0\uFE0F Remove Root");
        console::CliUx::warnRow("name", name_);
        console::CliUx::warnRow("impact", "Certificate and encrypted private key will be removed");
        console::CliUx::warnRow("recovery", "This action cannot be undone");

        auto& tokens = services().get<service::ca::CaClearConfirmationTokenStore>();
        const std::string confirmation = sanitizeConfirmation(confirm_);
        // A blank confirmation never reaches the token store. A token that is not accepted falls
        // through to the code below and is answered with a new one.
        if (!util::isBlank(confirmation) && tokens.validateAndConsume(name_, storage.request, confirmation)) {
            console::CliUx::withSpinner("Removing local root CA material", [&] {
                localCas.clear({name_, storage.request});
            });
            console::CliUx::success("Local root CA removed");
            console::CliUx::row("name", name_);
            return;
        }
        const std::string token = tokens.issueToken(name_, storage.request);
        // The token is for the console alone: the log keeps the summary.
        std::string message =
            "Confirmation required for destructive root removal.\nOne-time token (valid "
            "~2 minutes): " +
            token + "\nRe-run with: --confirm " + token;
        // Two texts travel separately: the summary without the token, and the full message that
        // contains it twice.
        throw failure::CliWithheldMessageException("Confirmation required for destructive root removal",
                                                   std::move(message), failure::CliFailureReason::USER_INPUT);
    } catch (...) {
        console::CliUx::failGracefully("CA root remove failed", std::current_exception(),
                                       *util::logger("keldrow.cli.command.ca.root.CaClearCommand"));
    }
}

}  // namespace keldrow::cli::command::ca::root
