/*
 * Compares the CA certificates of local trust stores with those the server lists for the selected
 * scope. The run validates the target, resolves base URL and scope, fetches the inventory, and
 * reduces it to a set of lower-case fingerprints. It then prints the server's entries and goes
 * through the resolved targets, where printLocalInventory classifies what each store holds by
 * membership in that set. Whether the inventory was obtained travels beside the set, because an
 * empty set alone cannot tell an empty server from an unreachable one.
 */
#include "cli/command/ca/trust/CaTrustListCommand.h"

#include "cli/CliServices.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "cli/service/trust/TrustInstallationService.h"
#include "cli/session/CommandSessionService.h"
#include "client/KeldrowClient.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/Record.h"
#include "util/Text.h"

namespace keldrow::cli::command::ca::trust {

namespace {

using console::CliUx;
using service::trust::TrustTarget;
using Inventory = cert::api::contract::inventory::CaCertificateInventoryResponse;

// Separates blocks on the standard output stream, the spacing between store sections and between
// entries.
void blankLine() {
    console::processConsole().write(console::CliStream::OUT, "\n");
}

}  // namespace

void CaTrustListCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(targetOption_, "--target", "Trust target: auto, java, or firefox");
    declaration.flag(javaTrust_, "--java", "Also inventory the Java cacerts trust store");
    declaration.option(profile_, "--profile", "Firefox profile directory; required with --target firefox");
    declaration.flag(keldrowOnly_, "--keldrow",
                     "Show only certificates carrying the signed Keldrow certificate marker");
}

// Refuses option combinations before anything is fetched or read. A profile and the Firefox target
// require each other: --target firefox alone fails the second check, and --target java with
// --profile fails the third. A native target cannot be named, since auto already selects it.
void CaTrustListCommand::validateTarget(TrustTarget target) const {
    if (target.isNative()) {
        throw util::ArgumentError(
            "Native trust is selected automatically; use --target auto, java, or firefox");
    }
    if (target == TrustTarget::FIREFOX && !profile_) {
        throw util::ArgumentError("--profile is required with --target firefox");
    }
    if (target != TrustTarget::FIREFOX && profile_) {
        throw util::ArgumentError("--profile is valid only with --target firefox");
    }
    if (target == TrustTarget::FIREFOX && javaTrust_) {
        throw util::ArgumentError("--java cannot be combined with --target firefox");
    }
}

void CaTrustListCommand::run() {
    auto& log = *util::logger("keldrow.cli.command.ca.trust.CaTrustListCommand");
    try {
        const TrustTarget target = TrustTarget::parse(targetOption_);
        validateTarget(target);
        // The base URL first, so that a --base-url of this run counts for the scope.
        const std::string baseUrl = resolveBaseUrl().value();
        // Target, base URL and scope are settled outside the inner try block, so a failure in any
        // of them ends the run, unlike a failed inventory request.
        const auto resolved = resolveScope();
        const cert::api::contract::scope::PkiScope scope(resolved.teamCode, resolved.environment);

        // The inventory is advice: without it the local stores are still listed,
        // and the failure is not shown, only logged with its cause.
        std::optional<Inventory> inventory;
        // Becomes true only once inventory holds a value, so code that has tested it may
        // dereference inventory.
        bool available = false;
        console::CliUx::withSpinner("Fetching server CA inventory", [&] {
            try {
                const auto& client = services().get<client::KeldrowClient>();
                inventory = services().get<session::CommandSessionService>().executeWithValidAccessToken(
                    baseUrl, scope, [&](std::string_view token) {
                        return client.caCertificateInventory(baseUrl, token, scope);
                    });
                // An empty result without an exception counts as unavailable too.
                available = inventory.has_value();
            } catch (const std::exception&) {
                // Caught inside the spinner's callback, so the error does not reach the outer
                // handler and the local listing still follows.
                available = false;
                util::logFailure(log, spdlog::level::warn, "server CA inventory could not be fetched",
                                 std::current_exception());
            }
        });
        // Lower case on both sides makes the comparison independent of how each source writes hex:
        // AB12 from the server and ab12 from a store match. Items without a fingerprint are left
        // out of the set but still appear in the server listing.
        std::set<std::string> serverFingerprints;
        if (available && inventory->items) {
            for (const auto& item : *inventory->items) {
                if (item.fingerprintSha256)
                    serverFingerprints.insert(util::toLowerCase(*item.fingerprintSha256));
            }
        }

        console::CliUx::success("CA trust inventory");
        console::CliUx::section("\U0001F6F0\uFE0F Server CA authority");
        // The order of the tests matters: inventory may be empty until the first one has passed. A
        // missing item list and an empty one are reported alike.
        if (!available) {
            console::CliUx::warn("Server CA inventory could not be verified; local entries are unverified.");
        } else if (!inventory->items || inventory->items->empty()) {
            console::CliUx::row("status", "No Root or Intermediate certificates");
        } else {
            for (const auto& item : *inventory->items) {
                // Fields the server left out do not stop the listing; an item with neither role
                // nor status gets the label "null null".
                const std::string role = item.role ? util::toLowerCase(util::enumName(*item.role)) : "null";
                const std::string status =
                    item.status ? util::toLowerCase(util::enumName(*item.status)) : "null";
                console::CliUx::row(role + " " + status, item.fingerprintSha256);
                console::CliUx::row("  id", item.certificateId ? std::optional(item.certificateId->toString())
                                                               : std::nullopt);
                console::CliUx::row("  subject", item.subjectDn);
            }
        }

        const auto& trust = services().get<service::trust::TrustInstallationService>();
        // Stores are listed one after the other. An error while reading one goes to the outer
        // handler, and the stores after it are not listed.
        for (const TrustTarget each : trust.resolveTargets(target, javaTrust_)) {
            printLocalInventory(each, serverFingerprints, available);
        }
        console::CliUx::next(
            available ? "Use the exact server fingerprint with `keldrow ca trust install` or `keldrow ca "
                        "trust remove`; aliases and subjects are not identity."
                      : "Authenticate and rerun `keldrow ca trust list` before treating any local entry as "
                        "a server CA.");
    } catch (...) {
        console::CliUx::failGracefully("CA trust inventory failed", std::current_exception(), log);
    }
}

// Prints one store. The caller must pass fingerprints in lower case, since the lookup below is an
// exact string match.
void CaTrustListCommand::printLocalInventory(TrustTarget target,
                                             const std::set<std::string>& serverFingerprints,
                                             bool inventoryAvailable) const {
    blankLine();
    console::CliUx::section("\U0001F50E Local " + std::string(target.id()) + " trust store");
    const auto& trust = services().get<service::trust::TrustInstallationService>();
    // The profile can be handed over for each target because validateTarget lets it through only
    // with the Firefox target.
    auto entries = trust.list(target, profile_);
    // Filtering comes before the test for emptiness, so a store that holds certificates but none
    // with the marker gets the message about the marker.
    if (keldrowOnly_) {
        std::erase_if(entries, [](const auto& entry) { return !entry.keldrowCertificate(); });
    }
    if (entries.empty()) {
        console::CliUx::row("status", keldrowOnly_ ? "No certificates with the Keldrow marker discovered"
                                                   : "No certificates discovered");
        return;
    }
    for (const auto& entry : entries) {
        const std::string fingerprint = util::toLowerCase(entry.fingerprintSha256());
        console::CliUx::row("fingerprint", fingerprint);
        console::CliUx::row("subject", entry.subject());
        console::CliUx::row("store", entry.store());
        if (entry.keldrowCertificate())
            console::CliUx::row("marker", "Keldrow");
        // Availability is tested first: without an inventory the set is empty, and each entry
        // would otherwise be reported as absent from the server, which nobody has established.
        if (!inventoryAvailable) {
            console::CliUx::warnRow("classification", "Unverified; server CA inventory was unavailable");
        } else if (serverFingerprints.contains(fingerprint)) {
            console::CliUx::row("classification", "Matches server CA inventory");
        } else {
            // Absence is judged against the selected scope alone, so a CA belonging to another
            // scope of the same server can end up here.
            console::CliUx::warnRow("classification", "Not present in the selected server scope");
        }
        blankLine();
    }
}

}  // namespace keldrow::cli::command::ca::trust
