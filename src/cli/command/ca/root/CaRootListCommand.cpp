/*
 * Prints one inventory of a scope's Roots: what the server holds, what is stored locally, how the
 * two relate and what to do next. `run` loads each side on its own, server first, and keeps a
 * failure as an exception pointer beside the empty result, so that the print methods can tell a
 * failed load from an empty one. The SHA-256 fingerprint is the link between a local record and
 * the server Root: both the relationship rows and the next action rest on it.
 */
#include "cli/command/ca/root/CaRootListCommand.h"

#include "cli/CliServices.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/console/CertificateDisplay.h"
#include "cli/console/CliUx.h"
#include "cli/service/ca/ApplicationRootCommandService.h"
#include "cli/service/ca/LocalCaService.h"
#include "cli/session/SessionRecoveryRequiredException.h"
#include "client/KeldrowHttpException.h"
#include "util/Log.h"
#include "util/PrintedCommand.h"
#include "util/Record.h"
#include "util/Text.h"

namespace keldrow::cli::command::ca::root {

namespace {

using console::CliUx;

// Two missing fingerprints do not count as equal, so a record without one is reported as differing
// from the server Root. Only case is ignored: "AB12" equals "ab12".
bool sameFingerprint(const std::optional<std::string>& local, const std::optional<std::string>& server) {
    return local && server && util::equalsIgnoreCase(*local, *server);
}

// Turns the stored exception into advice by rethrowing it and letting the catch clauses choose by
// type. The catch-all takes the remaining types, so an unforeseen failure still ends in a warning
// and the listing can go on to the local section.
void explainServerFailure(std::exception_ptr failure) {
    try {
        // `std::rethrow_exception` must not be given a null pointer. With no stored failure the
        // general warning below is printed instead.
        if (failure) {
            std::rethrow_exception(failure);
        }
        CliUx::warn("Server Root authority could not be confirmed.");
    } catch (const session::SessionRecoveryRequiredException& e) {
        CliUx::warn("No usable authentication session is available to confirm server Root authority.");
        CliUx::row("reason", e.what());
        CliUx::next(
            "authenticate with `keldrow auth device` or `keldrow auth password`, then run `keldrow ca root "
            "list` "
            "again.");
    } catch (const client::KeldrowHttpException& e) {
        // The status decides the advice: 401 asks for a new sign-in, 403 for another account, as
        // the same one would still lack the permission, and 404 means that there is no Root to
        // show. Another status, such as 500, gets the general warning.
        if (e.statusCode() == 401) {
            CliUx::warn("Authentication was rejected, so server Root authority could not be confirmed.");
            CliUx::next(
                "authenticate again with `keldrow auth device` or `keldrow auth password`, then run `keldrow "
                "ca "
                "root list` again.");
        } else if (e.statusCode() == 403) {
            CliUx::warn("The authenticated account is not authorized to view server Root authority.");
            CliUx::next(
                "use an account with the required certificate-read permission, then run `keldrow ca root "
                "list` "
                "again.");
        } else if (e.statusCode() == 404) {
            CliUx::warn("No server Root is configured for this scope.");
        } else {
            CliUx::warn("Server Root authority could not be confirmed.");
        }
    } catch (...) {
        CliUx::warn("Server Root authority could not be confirmed.");
    }
}

}  // namespace

void CaRootListCommand::declareOptions(CliCommandDeclaration& declaration) {
    storageOptions_.declare(declaration);
}

// Fields that the response lacks are handed on as empty optionals rather than left out; only the
// retirement and revocation rows depend on a value being there.
void CaRootListCommand::printServerRoot(const std::optional<Root>& root, std::exception_ptr failure) {
    CliUx::section("\U0001F6F0\uFE0F Server Root authority");
    if (!root) {
        explainServerFailure(failure);
        return;
    }
    // This is the ID that the retire and revoke commands expect as `--root-id` and again as
    // `--confirm`.
    CliUx::row("issuanceId",
               root->rootId ? std::optional<std::string>(root->rootId->toString()) : std::nullopt);
    // The name is looked up only when the status is present, since dereferencing an empty optional
    // is undefined behaviour.
    CliUx::row("familyStatus",
               CliUx::humanStatus(root->familyStatus
                                      ? std::optional<std::string_view>(util::enumName(*root->familyStatus))
                                      : std::nullopt));
    CliUx::row("custodyMode", CliUx::humanStatus(root->custodyMode ? std::optional<std::string_view>(
                                                                         util::enumName(*root->custodyMode))
                                                                   : std::nullopt));
    CliUx::row("subjectDn", root->subjectDn);
    console::CertificateDisplay::certificateIdentifiers(root->serialNumber, root->fingerprintSha256);
    console::CertificateDisplay::validity(CaLifecycleOutput::instantText(root->notBefore),
                                          CaLifecycleOutput::instantText(root->notAfter));
    console::CertificateDisplay::versions(std::to_string(root->version), std::to_string(root->familyVersion));
    // Retirement and revocation are tested separately: a Root that carries both times shows both
    // pairs of rows, and one with neither shows none.
    if (root->retiredAt) {
        CliUx::row("retiredAt", CaLifecycleOutput::instantText(root->retiredAt));
        CliUx::row("retireReason", root->retireReason);
    }
    if (root->revokedAt) {
        CliUx::row("revokedAt", CaLifecycleOutput::instantText(root->revokedAt));
        CliUx::row("revokeReason", root->revokeReason);
    }
    CliUx::row("authority", "Server");
}

void CaRootListCommand::printLocalRoots(const std::vector<Record>& records, const std::optional<Root>& root,
                                        std::exception_ptr failure) {
    CliUx::section("\U0001F333 Local Root custody");
    // Tested before the empty list, because a failed load leaves `records` empty too, and "None"
    // would then claim that no local Root exists.
    if (failure) {
        CliUx::warn("Local Root custody could not be read; server Root remains authoritative.");
        return;
    }
    if (records.empty()) {
        CliUx::row("status", "None");
        return;
    }
    for (const Record& record : records) {
        CliUx::row("name", record.name());
        CliUx::row("provenance", CliUx::humanStatus(util::enumName(record.provenance())));
        CliUx::row("fingerprint", console::CertificateDisplay::fingerprintHuman(record.fingerprintSha256()));
        CliUx::row("fingerprint.machine", record.fingerprintSha256());
        // Without a server Root there is nothing to compare with, so the record is neither a match
        // nor a difference. This test also guards the dereference of `root` in the next branch.
        if (!root) {
            CliUx::warnRow("relationship", "Server Root unavailable; local custody is not authoritative");
        } else if (sameFingerprint(record.fingerprintSha256(), root->fingerprintSha256)) {
            CliUx::row("relationship", "Matches server Root; local private-key custody available");
        } else {
            CliUx::warnRow("relationship",
                           "DIFFERS from server Root; server is authoritative and this local Root "
                           "must not sign");
        }
        CaLifecycleOutput::emptyLine();
    }
}

// Picks one action, and the first branch that fits wins. Say the server Root has fingerprint A:
// local records B and A lead to "Inspect", no records to the download, and B alone to the import
// of matching custody.
void CaRootListCommand::printNextAction(const cert::api::contract::scope::PkiScope&,
                                        const std::optional<Root>& root, const std::vector<Record>& records,
                                        std::exception_ptr localFailure) const {
    CliUx::section("\U0001F9ED Next safe action");
    // With either side unknown, a missing match could just as well be a failed load, so no command
    // is offered. When both sides failed, the server's reason is the one printed.
    if (!root || localFailure) {
        CliUx::row("classification", "No action");
        CliUx::row("reason", !root ? "server Root authority was not confirmed"
                                   : "local Root custody could not be read");
        return;
    }
    // The first match in list order decides; further records with the same fingerprint are not
    // named.
    for (const Record& record : records) {
        if (sameFingerprint(record.fingerprintSha256(), root->fingerprintSha256)) {
            CliUx::row("classification", "Inspect");
            // A record without a name yields an empty `--name` value in the printed command.
            CliUx::commandRow("command", storageOptions_.printedCommand("keldrow ca root show")
                                             .option("--name", record.name().value_or("")));
            return;
        }
    }
    // Reached only with a confirmed server Root, a completed local load and no match, so an empty
    // list here really means that nothing is stored.
    if (records.empty()) {
        CliUx::row("classification", "Download public material");
        CliUx::row("command", "keldrow ca root download certificate --out-dir <dir> --force");
        return;
    }
    CliUx::row("classification", "Import matching custody");
    CliUx::row("command",
               "keldrow ca root import --name matching-root --root-cert <matching-root-cert.pem> --root-key "
               "<matching-root-key.pem> --passphrase '<passphrase>'");
}

void CaRootListCommand::run() {
    const auto log = util::logger("keldrow.cli.command.ca.root.CaRootListCommand");
    try {
        // Storage, scope and server URL are resolved outside the two inner try blocks, because
        // neither side can be loaded without them: a failure here ends the command in the outer
        // handler.
        const auto storage = storageOptions_.resolve(context());
        const cert::api::contract::scope::PkiScope scope(storage.scope.teamCode, storage.scope.environment);
        const client::BaseUrl& baseUrl = serverUrl();

        // Assigned only when the call returns, so a throw leaves it empty and `serverFailure` set.
        std::optional<Root> root;
        std::exception_ptr serverFailure;
        try {
            root = CliUx::withSpinner("Fetching server Root authority", [&] {
                return services().get<service::ca::ApplicationRootCommandService>().show(
                    baseUrl, scope.team(), scope.environment());
            });
        } catch (const std::exception&) {
            serverFailure = std::current_exception();
            // The listing goes on with local custody; the cause stays in the log.
            util::logFailure(*log, spdlog::level::warn, "server Root authority could not be confirmed",
                             serverFailure);
        }
        std::vector<Record> records;
        std::exception_ptr localFailure;
        try {
            records = CliUx::withSpinner("Loading local Root custody", [&] {
                return services().get<service::ca::LocalCaService>().list(storage.request);
            });
        } catch (const std::exception&) {
            localFailure = std::current_exception();
            util::logFailure(*log, spdlog::level::warn, "local Root custody could not be read", localFailure);
        }

        // Printed whatever the two loads gave: their failures appear in the sections below and do
        // not turn the listing into a failed command.
        CliUx::success("Root inventory");
        CaLifecycleOutput::emptyLine();
        printServerRoot(root, serverFailure);
        CaLifecycleOutput::emptyLine();
        printLocalRoots(records, root, localFailure);
        // Counts records, not distinct fingerprints, so two records of the same Root bring the
        // warning as well.
        if (records.size() >= 2) {
            CliUx::warnRow("custody",
                           "Multiple local Root records exist for this scope; server Root remains "
                           "authoritative.");
        }
        // With neither a server Root nor a local record, no row is printed here.
        if (root) {
            CliUx::row("effectiveRoot", "Server Root; local records are custody only");
        } else if (!records.empty()) {
            CliUx::warnRow(
                "authority",
                "Server Root was not confirmed; local custody cannot be treated as active authority.");
        }
        CaLifecycleOutput::emptyLine();
        printNextAction(scope, root, records, localFailure);
    } catch (const std::exception&) {
        // Both loads have their own handlers, so what arrives here comes from resolving the inputs
        // or from printing.
        CliUx::failGracefully("CA root list failed", std::current_exception(), *log);
    }
}

}  // namespace keldrow::cli::command::ca::root
