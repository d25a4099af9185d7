/*
 * Fetches the current intermediate, its history and the pending requests for one scope, then
 * prints them with a suggested next step. The run method collects all three responses into one
 * snapshot before anything is printed, so a failed request ends in the failure report and not in
 * half a listing. Printing then works on that snapshot alone and makes no further server calls.
 * The next step depends on two facts gathered on the way: whether an active intermediate exists
 * and whether a pending request is still unexpired.
 */
#include "cli/command/ca/intermediate/CaIntermediateShowCommand.h"

#include "cli/CliExpiry.h"
#include "cli/CliServices.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/console/CertificateDisplay.h"
#include "cli/console/CliUx.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command::ca::intermediate {

namespace {

using console::CertificateDisplay;
using console::CliUx;

// Shared by both places that suggest a new request, so the two hints cannot drift apart.
constexpr std::string_view createCommand = "keldrow ca intermediate create --name <name> --subject-dn <dn>";

void section(std::string_view title) {
    CaLifecycleOutput::emptyLine();
    CliUx::section(title);
}

// An absent version prints as "null", which keeps it apart from a real zero: an empty value gives
// "null", 0 gives "0".
std::string versionText(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "null";
}

// Without a usable id the section shrinks to one status row, and none of the other fields are
// read.
void printCurrent(const service::ca::IntermediateCommandService::CurrentResponse& current) {
    section("\U0001F6F0\uFE0F Current");
    if (!service::ca::IntermediateCommandService::hasIntermediateId(current)) {
        CliUx::row("status", "None");
        return;
    }
    CertificateDisplay::identity(current.intermediateId, current.status, current.name);
    CliUx::row("subjectDn", current.subjectDn);
    CertificateDisplay::certificateIdentifiers(current.serialNumber, current.fingerprintSha256);
    CertificateDisplay::validity(current.notBeforeUtc, current.notAfterUtc);
    CliUx::row("activatedAt", current.activatedAtUtc);
    CertificateDisplay::versions(versionText(current.version), versionText(current.familyVersion));
}

}  // namespace

bool CaIntermediateShowCommand::hasActiveIntermediate(
    const service::ca::IntermediateCommandService::CurrentResponse& current) {
    // The status is optional, so its presence is tested before it is dereferenced. A status of
    // "active" passes just as "ACTIVE" does; a missing one counts as not active.
    return service::ca::IntermediateCommandService::hasIntermediateId(current) && current.status &&
           util::equalsIgnoreCase(*current.status, "ACTIVE");
}

// Takes the active flag from the current response and the live flag from the pending loop;
// together they select the closing hint.
void CaIntermediateShowCommand::print(const IntermediateSnapshot& snapshot) {
    CliUx::success("Intermediate status snapshot");
    printCurrent(snapshot.current);
    const bool active = hasActiveIntermediate(snapshot.current);
    const auto& pending = snapshot.pendingResponse.items;

    section("\U0001F4EC Pending");
    // With no pending request there is nothing to sign, so the hint here depends on the active
    // flag alone.
    if (pending.empty()) {
        CliUx::row("count", "0");
        section("\U0001F9ED Next");
        if (active) {
            CliUx::row("action", "None \u2014 active intermediate is already configured");
        } else {
            CliUx::row("command", createCommand);
        }
        return;
    }
    CliUx::row("count", std::to_string(pending.size()));
    // Becomes true at the first unexpired request and is never reset. With three requests of which
    // two are expired it ends true; with all three expired it stays false.
    bool live = false;
    for (const auto& item : pending) {
        // An expired request gets a warning but is still listed in full below; it just does not
        // count as something to sign.
        if (CliExpiry::isExpired(item.expiresAtUtc)) {
            CliUx::warnRow("warning",
                           "Request " + item.requestId.value_or("null") + " is expired and no longer valid");
        } else {
            live = true;
        }
        CaLifecycleOutput::emptyLine();
        CliUx::row("requestId", item.requestId);
        CliUx::row("name", item.name);
        CliUx::row("algorithm", item.algorithm);
        CliUx::row("status", CliUx::humanStatus(item.status));
        CliUx::row("createdAt", item.createdAtUtc);
        CliUx::row("expiresAt", item.expiresAtUtc);
        CliUx::row("version", std::to_string(item.version));
    }

    const auto& history = snapshot.historyResponse.items;
    section("\U0001F5C2\uFE0F Lifecycle history");
    CliUx::row("count", std::to_string(history.size()));
    for (const auto& item : history) {
        CaLifecycleOutput::emptyLine();
        CertificateDisplay::identity(item.intermediateId, item.status, item.name);
        CliUx::row("subjectDn", item.subjectDn);
        // The history rows pass no serial number, only the fingerprint.
        CertificateDisplay::certificateIdentifiers(std::nullopt, item.fingerprintSha256);
        CertificateDisplay::validity(item.notBeforeUtc, item.notAfterUtc);
        CliUx::row("retiredAt", item.retiredAtUtc);
        CliUx::row("retireReason", item.retireReason);
        CliUx::row("revokedAt", item.revokedAtUtc);
        CliUx::row("revokeReason", item.revokeReason);
        CliUx::row("version", std::to_string(item.version));
        CliUx::row("signedLeafCount", std::to_string(item.signedLeafCertificates.size()));
    }

    section("\U0001F9ED Next");
    // A live request takes precedence over an active intermediate, since it can still be signed.
    // One active intermediate plus one live request therefore suggests signing, while only expired
    // requests and no active intermediate suggest creating a new one.
    if (live) {
        CliUx::row(
            "command",
            "keldrow ca intermediate sign --backup <root-backup.asc> --manifest <signing-manifest.json>");
    } else if (active) {
        CliUx::row("action", "None \u2014 active intermediate remains configured");
    } else {
        CliUx::row("command", createCommand);
    }
}

void CaIntermediateShowCommand::run() {
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        // The scope is resolved before the spinner starts, and all three calls use that same team
        // and environment, so the parts of the snapshot describe one scope.
        const auto snapshot = CliUx::withSpinner("Fetching intermediate status", [&] {
            auto& service = services().get<service::ca::IntermediateCommandService>();
            IntermediateSnapshot loaded;
            loaded.current = service.current(baseUrl, scope.teamCode, scope.environment);
            loaded.historyResponse = service.history(baseUrl, scope.teamCode, scope.environment);
            loaded.pendingResponse =
                service.pending(baseUrl, scope.teamCode, scope.environment, std::nullopt);
            return loaded;
        });
        print(snapshot);
    } catch (const std::exception&) {
        CliUx::failGracefully("Intermediate status failed", std::current_exception(),
                              *util::logger("keldrow.cli.command.ca.intermediate.CaIntermediateShowCommand"));
    }
}

}  // namespace keldrow::cli::command::ca::intermediate
