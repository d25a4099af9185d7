#include "cli/command/ca/root/CaRootSetupCommand.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "cli/CliServices.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/console/CliUx.h"
#include "cli/console/InteractiveInput.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/ca/ApplicationRootSetupCommandService.h"
#include "cli/service/ca/RootCaBackupEncoder.h"
#include "cli/service/ca/RootCaPassphraseGenerator.h"
#include "cli/service/ca/RootCaSetupFiles.h"
#include "client/KeldrowHttpException.h"
#include "client/PendingServerChange.h"
#include "util/InterruptCleanup.h"
#include "util/Log.h"
#include "util/PrintedCommand.h"
#include "util/Record.h"

namespace keldrow::cli::command::ca::root {

namespace {

using console::CliUx;
using failure::CliFailureReason;
using failure::CliUserMessageException;

const std::string attentionRule(112, '=');

void showBackup(const std::filesystem::path& backup, const std::optional<std::string>& fingerprint,
                const std::filesystem::path& passphraseFile) {
    CliUx::success("Encrypted Root CA backup created");
    CliUx::row("backup", backup.string());
    CliUx::row("fingerprintSha256", fingerprint);
    CliUx::row("passphraseFile", passphraseFile.string());
    CaLifecycleOutput::emptyLine();

    CliUx::warn(attentionRule);
    CliUx::warn(
        "💡🚩 ATTENTION: This temporary passphrase file will be deleted automatically when the command "
        "exits.");
    CliUx::warn(
        "💡🚩 Make a separate protected offline copy now. The passphrase cannot be recovered after "
        "deletion.");
    CliUx::warn(attentionRule);
    CliUx::commandRow("read", util::PrintedCommand("cat").word(passphraseFile.string()));
}

// An interrupt that came while the Root key existed only in memory: the
// passphrase file stays, and the notice says where the backup and its
// passphrase are and what the server's state means. `backup` is the backup in
// place; without it the clean-up names where it kept it.
util::InterruptCleanup::Registration keptOnInterrupt(
    const std::optional<std::filesystem::path>& backup,
    service::ca::RootCaSetupFiles::PassphraseFile& passphraseFile,
    const cert::api::contract::root::RootCaSetupResponse& response, const std::string& wayOn) {
    passphraseFile.removal.release();
    const std::string state(util::enumName(response.setupState.value_or(
        cert::api::contract::root::ApplicationCaSetupState::ROOT_KEY_DELIVERY_PENDING)));
    const std::string where = backup ? "The encrypted Root backup is " + backup->string()
                                     : std::string("The encrypted Root backup is the file named above");
    return util::InterruptCleanup::noticeOnInterrupt(
        where + "; its passphrase is in " + passphraseFile.path.string() +
        ", kept because it was not shown before the interrupt: copy it to a separate protected place, then "
        "delete that file. The server's setup stays " +
        state +
        ": it was not told that the backup was made, so it issues no leaves for this scope, refuses another "
        "`keldrow ca root setup` and cannot finish this one: " +
        wayOn);
}

// Once the setup answered and before its completion is asked for: the server
// keeps the setup pending.
util::InterruptCleanup::Registration pendingOnInterrupt(const std::string& wayOn) {
    return util::InterruptCleanup::noticeOnInterrupt(
        "The server's setup stays ROOT_KEY_DELIVERY_PENDING, since its completion was not asked for: " +
        wayOn);
}

}  // namespace

void CaRootSetupCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(commonName_, "--common-name", "Root certificate common name");
    declaration.option(organization_, "--organization", "Root certificate organization");
    declaration.option(organizationalUnit_, "--organizational-unit", "Root certificate organizational unit");
    declaration.option(outDir_, "--out-dir", "Directory for the encrypted Root backup");
}

void CaRootSetupCommand::run() {
    const auto log = util::logger("keldrow.cli.command.ca.root.CaRootSetupCommand");
    const service::ca::RootCaSetupFiles files(util::FileOperations::posix());
    std::optional<service::ca::RootCaSetupFiles::PassphraseFile> passphraseFile;
    // The directories this run made for the backup: a run that ends without one
    // takes them away again.
    std::vector<std::filesystem::path> madeDirectories;
    try {
        const auto directory = files.prepareOutputDirectory(outDir_, madeDirectories);
        const auto backup = files.backupPath(directory);
        if (files.occupied(backup)) {
            throw CliUserMessageException("Refusing to overwrite existing Root backup: " + backup.string(),
                                          CliFailureReason::USER_INPUT);
        }
        const util::SecretString passphrase =
            services().get<service::ca::RootCaPassphraseGenerator>().generate();
        passphraseFile = files.writeTemporaryPassphrase(directory, passphrase);

        CliUx::warn("This is a protected server application-CA setup or replacement ceremony.");
        CliUx::warnRow("creates", "One server-managed Root and its initial Intermediate");
        CliUx::warnRow("private key", "Delivered transiently only to create the encrypted offline backup");
        CliUx::warnRow("recovery",
                       "The server will not replay the Root private key if this ceremony is interrupted");
        CaLifecycleOutput::emptyLine();

        const client::BaseUrl& baseUrl = serverUrl();
        const auto resolved = resolveScope();
        const cert::api::contract::scope::PkiScope scope(resolved.teamCode, resolved.environment);
        auto& setupService = services().get<service::ca::ApplicationRootSetupCommandService>();
        // The way on from a setup the server keeps pending: nothing finishes it
        // without the ceremony's own run, so the pending Root is retired and the
        // ceremony run again. `rootId` when the run knows it.
        const auto pendingSetupWayOn = [this](const std::optional<util::Uuid>& rootId) {
            auto retire = printedCommand("keldrow ca root retire");
            if (rootId) {
                retire.option("--root-id", rootId->toString()).option("--confirm", rootId->toString());
            } else {
                retire.words("--root-id <root-id> --confirm <root-id>");
            }
            return "run " + retire.quoted() + ", then " + printedCommand("keldrow ca root setup").quoted() +
                   " again.";
        };
        // Until the answer is in, the server may have made a Root that nobody
        // can finish setting up; from the moment it is whole (before the
        // spinner's closing line, which a stalled terminal can hold up) until
        // the backup is written and its passphrase file shown, the Root key
        // exists only in this process, and the server does not send it again:
        // an interrupt waits for that, and then keeps the passphrase file,
        // which the operator has had no time to copy.
        client::PendingServerChange setupRequest(
            "created a Root for this scope whose setup stays pending",
            "Run " + printedCommand("keldrow ca root list").quoted() +
                ". If it shows a Root, whose key is lost, put its Issuance ID "
                "for <root-id> and " +
                pendingSetupWayOn(std::nullopt));
        setupRequest.holdFromAnswer();
        auto response = CliUx::withSpinner("Generating server application Root and Intermediate", [&] {
            return setupService.setup(baseUrl, scope, commonName_, organization_, organizationalUnit_);
        });
        util::InterruptCleanup::Registration heldNotice;
        util::InterruptCleanup::Registration pendingNotice;
        {
            std::optional<util::InterruptCleanup::Deferral> keyWindow = setupRequest.takeAnswerHold();
            if (!keyWindow) {
                keyWindow.emplace(util::InterruptCleanup::defer());
            }
            bool sealedOnce = false;
            bool written = false;
            try {
                const auto& encoder = services().get<service::ca::RootCaBackupEncoder>();
                std::string sealed = CliUx::withSpinner("Encrypting Root backup", [&] {
                    return encoder.encrypt(response, scope, baseUrl.text(), passphrase);
                });
                sealedOnce = true;
                // From here on the key exists only inside the backup.
                response.rootPrivateKeyPem.reset();
                files.writeNewBackup(backup, sealed);
                written = true;
                showBackup(backup, response.rootFingerprintSha256, passphraseFile->path);
            } catch (...) {
                // A backup the write could not put in place is kept by the
                // clean-up under its staging name, which it names; showing it
                // fails too once the terminal is gone (SIGHUP).
                if (sealedOnce && util::InterruptCleanup::interrupted()) {
                    heldNotice =
                        keptOnInterrupt(written ? std::optional(backup) : std::nullopt, *passphraseFile,
                                        response, pendingSetupWayOn(response.rootId));
                    setupRequest.release();
                }
                throw;
            }
            if (util::InterruptCleanup::interrupted()) {
                heldNotice =
                    keptOnInterrupt(backup, *passphraseFile, response, pendingSetupWayOn(response.rootId));
            } else {
                pendingNotice = pendingOnInterrupt(pendingSetupWayOn(response.rootId));
            }
            setupRequest.release();
        }
        if (heldNotice.active()) {
            util::InterruptCleanup::awaitCleanup();
        }

        if (console::InteractiveInput::readLine("Type COPIED after making a separate copy: ") != "COPIED") {
            throw CliUserMessageException(
                "Root setup was not completed because passphrase copy was not confirmed.",
                CliFailureReason::USER_INPUT);
        }
        client::PendingServerChange completion("completed the Root setup",
                                               "Run " + printedCommand("keldrow ca status").quoted() +
                                                   " to see whether it did; if the setup stays "
                                                   "ROOT_KEY_DELIVERY_PENDING, " +
                                                   pendingSetupWayOn(response.rootId));
        pendingNotice.release();
        const auto status = CliUx::withSpinner("Completing application-CA setup", [&] {
            return setupService.complete(baseUrl, scope, response.familyVersion);
        });
        CliUx::success("Server application CA setup completed");
        completion.release();
        CliUx::row("setupState", CliUx::humanStatus(status.setupState));
        CliUx::row("leafIssuanceReady", status.leafIssuanceReady ? "true" : "false");
        CliUx::row("backup", backup.string());
        CliUx::row("next",
                   "Keep the encrypted backup and copied passphrase in separate protected locations.");
    } catch (const client::KeldrowHttpException& refusal) {
        if (refusal.statusCode() == 409) {
            log->warn("server Root setup conflict: correlationId={}", refusal.correlationId());
            CliUx::conflict(
                "Root setup was rejected because an application Root family already exists or is being "
                "changed; no new Root was created.");
            CliUx::row("correlationId", refusal.correlationId());
            CliUx::row("command", "keldrow ca root list");
        } else {
            CliUx::failGracefully("Server Root setup failed", std::current_exception(), *log);
            CliUx::warn(
                "The one-time setup ceremony did not complete. The server will not replay Root private-key "
                "material.");
        }
    } catch (const std::exception&) {
        CliUx::failGracefully("Server Root setup failed", std::current_exception(), *log);
        CliUx::warn(
            "The one-time setup ceremony did not complete. The server will not replay Root private-key "
            "material.");
    }
    if (passphraseFile) {
        try {
            files.deleteFile(passphraseFile->path);
        } catch (const std::filesystem::filesystem_error& e) {
            log->error("Unable to delete temporary Root passphrase file: {}", e.what());
            CliUx::warn(
                "🚩 ATTENTION: Temporary passphrase file could not be deleted; remove it immediately: " +
                passphraseFile->path.string());
        }
    }
    files.removeEmptyDirectories(madeDirectories);
}

}  // namespace keldrow::cli::command::ca::root
