/*
 * Gathers the CA state of one scope into a snapshot and then prints it section by section. The run
 * resolves the storage options first, because the resolved team and environment select what is
 * asked of the server and the resolved request selects the local store. loadSnapshot does the
 * reading and print works from the snapshot alone, so a failed load yields no partial overview.
 * The familyNotConfigured flag carries the one tolerated server refusal from loading to printing.
 */
#include "cli/command/ca/CaStatusCommand.h"

#include "cli/CliExpiry.h"
#include "cli/CliServices.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/console/CliUx.h"
#include "cli/service/ca/ApplicationCaCommandService.h"
#include "cli/service/ca/LocalCaService.h"
#include "client/KeldrowHttpException.h"
#include "util/Log.h"

namespace keldrow::cli::command::ca {

namespace {

using console::CliUx;

void section(std::string_view title) {
    CaLifecycleOutput::emptyLine();
    CliUx::section(title);
}

}  // namespace

void CaStatusCommand::declareOptions(CliCommandDeclaration& declaration) {
    storageOptions_.declare(declaration);
}

// Reads the local roots first, then the current Intermediate, the pending requests and the
// application CA status. Except for the refusal handled below, a failure in any of these steps
// leaves the function and no snapshot is returned.
CaStatusCommand::CaSnapshot CaStatusCommand::loadSnapshot(const client::BaseUrl& baseUrl,
                                                          const CaStorageOptions::ResolvedStorage& storage) {
    const std::string& team = storage.scope.teamCode;
    const std::string& environment = storage.scope.environment;
    auto& intermediates = services().get<service::ca::IntermediateCommandService>();
    CaSnapshot snapshot;
    snapshot.roots = services().get<service::ca::LocalCaService>().list(storage.request);
    try {
        snapshot.current = intermediates.current(baseUrl, team, environment);
    } catch (const client::KeldrowHttpException& refusal) {
        // Only this error code means an empty state. Other refusals are rethrown, since treating
        // them as "not configured" would hide a real failure behind an empty overview.
        if (refusal.errorCode() != "PKI_FAMILY_NOT_CONFIGURED") {
            throw;
        }
        snapshot.current =
            service::ca::IntermediateCommandService::CurrentResponse::notConfigured(environment);
        snapshot.familyNotConfigured = true;
    }
    // Without a family the pending query is skipped and pendingResponse keeps its default value.
    // The application CA status is requested either way.
    if (!snapshot.familyNotConfigured) {
        snapshot.pendingResponse = intermediates.pending(baseUrl, team, environment, std::nullopt);
    }
    snapshot.applicationCaStatus = services().get<service::ca::ApplicationCaCommandService>().status(
        baseUrl, cert::api::contract::scope::PkiScope(team, environment));
    return snapshot;
}

void CaStatusCommand::print(const CaSnapshot& snapshot) {
    CliUx::success("CA status");

    const auto& status = snapshot.applicationCaStatus;
    section("\U0001F3DB\uFE0F Server Application CA");
    CliUx::row("familyStatus", CliUx::humanStatus(status.familyStatus));
    CliUx::row("setupState", CliUx::humanStatus(status.setupState));
    CliUx::row("applicationCaReady", status.applicationCaReady ? "true" : "false");
    CliUx::row("leafIssuanceReady", status.leafIssuanceReady ? "true" : "false");
    CliUx::row("familyVersion", std::to_string(status.familyVersion));
    // The validity rows appear as a pair or not at all; one date without the other is left out.
    if (status.rootNotBefore && status.rootNotAfter) {
        CliUx::row("rootValidFrom", status.rootNotBefore->toString());
        CliUx::row("rootValidUntil", status.rootNotAfter->toString());
    }

    section("\U0001F333 Roots");
    CliUx::row("count", std::to_string(snapshot.roots.size()));
    for (const auto& root : snapshot.roots) {
        // An absent name or algorithm is shown as the word "null", so a root with neither reads
        // "null (null)" and still matches the count above.
        CliUx::row("root", root.name().value_or("null") + " (" + root.algorithm().value_or("null") + ")");
    }

    section("\U0001F6F0\uFE0F Intermediate Current");
    if (snapshot.familyNotConfigured) {
        CliUx::warnRow("warning",
                       "No active PKI family is configured for this scope; Intermediate state is empty.");
        CliUx::row("localState", "Preserved; no local CA material was changed");
    }
    const auto& current = snapshot.current;
    // The presence of an id, not the familyNotConfigured flag, decides this branch, so a
    // configured family without a current Intermediate also prints "None".
    if (!service::ca::IntermediateCommandService::hasIntermediateId(current)) {
        CliUx::row("status", "None");
    } else {
        CliUx::row("name", current.name);
        CliUx::row("status", CliUx::humanStatus(current.status));
        CliUx::row("validFrom", current.notBeforeUtc);
        CliUx::row("validUntil", current.notAfterUtc);
    }

    const auto& pending = snapshot.pendingResponse.items;
    section("\U0001F4EC Intermediate Pending");
    CliUx::row("count", std::to_string(pending.size()));
    for (const auto& item : pending) {
        const std::string id = item.requestId.value_or("null");
        // An expired request is still listed and counted; the warning merely precedes its rows.
        if (CliExpiry::isExpired(item.expiresAtUtc)) {
            CliUx::warnRow("warning", "Request " + id + " is expired");
        }
        CliUx::row("request", id + "  name=" + item.name.value_or("null") +
                                  "  status=" + CliUx::humanStatus(item.status));
        CliUx::row("expiresAt", item.expiresAtUtc);
    }
}

void CaStatusCommand::run() {
    try {
        const auto storage = storageOptions_.resolve(context());
        const client::BaseUrl& baseUrl = serverUrl();
        // The spinner covers the loading only, and printing starts after it has returned the
        // finished snapshot.
        const auto snapshot =
            CliUx::withSpinner("Loading CA status", [&] { return loadSnapshot(baseUrl, storage); });
        print(snapshot);
    } catch (const std::exception&) {
        // std::current_exception passes on the exception with its original type, which the
        // std::exception reference in the handler does not name.
        CliUx::failGracefully("CA status failed", std::current_exception(),
                              *util::logger("keldrow.cli.command.ca.CaStatusCommand"));
    }
}

}  // namespace keldrow::cli::command::ca
