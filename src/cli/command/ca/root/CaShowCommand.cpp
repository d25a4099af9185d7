/*
 * Shows one locally stored root CA by name. CaShowCommand turns its options into storage options,
 * resolves them against the command context and asks LocalCaService for the details, which
 * printDetails lays out in sections. A state or argument error goes first to explainMissing, which
 * answers a CA that is absent or lacks its certificate with commands to run next; other errors end
 * in the general failure output. The passphrase option is wiped as the last step of run, so
 * nothing after that point can use it.
 */
#include "cli/command/ca/root/CaShowCommand.h"

#include "cert/x509/CertificateCodec.h"
#include "cli/CliServices.h"
#include "cli/command/ca/root/CaRootOutput.h"
#include "cli/console/CertificateDisplay.h"
#include "cli/console/CliUx.h"
#include "cli/service/ca/LocalCaService.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/PrintedCommand.h"

namespace keldrow::cli::command::ca::root {

namespace {

// Prints from the details alone and looks nothing up again. Of the private key it shows only the
// path and whether the file is present, never the contents.
void printDetails(const service::ca::LocalCaDetails& details) {
    console::CliUx::success("Local offline Root CA details");
    CaRootOutput::emptyLine();
    console::CliUx::section("\U0001F333 Root identity");
    console::CliUx::row("name", details.name);
    console::CliUx::row("id", details.id);
    console::CliUx::row("provenance", console::CliUx::humanStatus(util::enumName(details.provenance)));
    console::CliUx::row("algorithm", details.storedAlgorithm);
    console::CliUx::row("subject", details.subjectDn);
    console::CliUx::row("issuer", details.issuerDn);
    console::CliUx::row("serialHex", details.serialHex);
    console::CliUx::row("validFrom", details.notBeforeUtc);
    console::CliUx::row("validUntil", details.notAfterUtc);
    console::CliUx::row("certPublicKeyAlgorithm", details.certPublicKeyAlgorithm);
    console::CliUx::row("certSignatureAlgorithm", details.certSignatureAlgorithm);
    CaRootOutput::emptyLine();
    console::CliUx::section("\U0001F4E6 Protected material");
    console::CliUx::row("certificate", details.certificatePath);
    console::CliUx::row("privateKey", details.privateKeyPath);
    console::CliUx::row("privateKeyStatus",
                        details.privateKeyPresent ? "present; contents hidden" : "missing");
    // Both fingerprint rows come from the same SHA-256 value: one formatted for reading aloud or
    // comparing by eye, the other normalized for use in commands and scripts.
    console::CliUx::row("fingerprint.human",
                        console::CertificateDisplay::fingerprintHuman(details.fingerprintSha256));
    console::CliUx::row("fingerprint.machine",
                        cert::x509::CertificateCodec::normalizeFingerprint(details.fingerprintSha256));
    CaRootOutput::emptyLine();
    console::CliUx::section("\U0001F510 Verification");
    console::CliUx::row("keyMatchChecked", details.keyMatchChecked ? "true" : "false");
    // Three outcomes, not two: without a check the row says n/a, so that a key nobody tested is
    // not taken for a mismatch. Only when keyMatchChecked is true does
    // privateKeyMatchesCertificate decide between true and false.
    console::CliUx::row("keyMatchesCertificate", !details.keyMatchChecked
                                                     ? "n/a (provide --passphrase to verify)"
                                                 : details.privateKeyMatchesCertificate ? "true"
                                                                                        : "false");
    console::CliUx::row("passphraseVerifierFormat", details.passphraseVerifierFormat);
    CaRootOutput::emptyLine();
    console::CliUx::section("\U0001F9ED Next");
    console::CliUx::row("localRoots", "keldrow ca root list");
    console::CliUx::row("rootInventory", "keldrow ca root list");
    console::CliUx::warnRow(
        "policy",
        "This is local private-key custody, not server Root state. The current server fingerprint "
        "must match before signing.");
}

// Serves both the create and the recreate hint. The passphrase is a fixed placeholder, so one
// given to this run is never echoed in the suggested command.
util::PrintedCommand createHint(const CaStorageOptions& storage, const std::string& name) {
    return storage.printedCommand("keldrow ca root create")
        .option("--name", name)
        .words("--algo ecdsa-p256 --passphrase '<passphrase>'");
}

// The two refusals that have a way forward of their own; false for any other.
// Either way the run failed: there is nothing to show. The commands it names
// carry the storage options of the run.
bool explainMissing(const std::string& message, const std::string& name, const CaStorageOptions& storage) {
    // The cases are told apart by the text of the message, so rewording it where it is thrown
    // would send the run to the general failure output instead. For the name lab, a message
    // containing "No local CA found with name:" yields create and import commands that both carry
    // --name lab.
    if (message.find("No local CA found with name:") != std::string::npos) {
        console::CliUx::warn("No local root CA found for name: " + name);
        CaRootOutput::emptyLine();
        console::CliUx::section("\U0001F9ED Next");
        console::CliUx::commandRow("create", createHint(storage, name));
        console::CliUx::commandRow(
            "import", storage.printedCommand("keldrow ca root import")
                          .option("--name", name)
                          .words("--root-cert <path> --root-key <path> --passphrase '<passphrase>'"));
        // The error is swallowed here, so the run has to be marked as failed explicitly; returning
        // true only tells the caller that the explanation was printed.
        console::CliUx::markRunFailed();
        return true;
    }
    // Here the CA is known to the store but its files are not usable, so the hints offer
    // recreating or removing it rather than importing.
    if (message.find("Unable to read certificate") != std::string::npos ||
        message.find("directory is missing") != std::string::npos) {
        console::CliUx::warn(
            "Local root CA metadata exists but certificate material is missing or unreadable.");
        CaRootOutput::emptyLine();
        console::CliUx::section("\U0001F9ED Next");
        console::CliUx::commandRow("recreate", createHint(storage, name));
        console::CliUx::commandRow("remove", storage.printedCommand("keldrow ca root remove")
                                                 .option("--name", name)
                                                 .words("--confirm <token>"));
        console::CliUx::markRunFailed();
        return true;
    }
    // Nothing has been printed or marked at this point; the caller must report the error itself.
    return false;
}

}  // namespace

// Copies the five storage fields and leaves the passphrase behind, so storage options built from
// this, and the commands printed from them, do not contain it.
CaStorageOptions CaShowCommand::OptionalOptions::toStorageOptions() const {
    CaStorageOptions storage;
    storage.teamCode = teamCode;
    storage.environment = environment;
    storage.storageImplementation = storageImplementation;
    storage.storageLocation = storageLocation;
    storage.storageParams = storageParams;
    return storage;
}

// Only the name is required. Without a passphrase the command still runs and reports the key match
// as not checked.
void CaShowCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(name_, "--name", "Local CA name").required();
    declaration.option(options_.teamCode, "--team-code", "Optional override: team code").hidden();
    declaration.option(options_.environment, "--environment", "Optional override: environment code").hidden();
    declaration.option(options_.passphrase, "--passphrase",
                       "Optional: verify the private key matches the certificate");
    declaration.option(options_.storageImplementation, "--storage-implementation",
                       "Optional override: storage implementation");
    declaration.option(
        options_.storageLocation, "--storage-location",
        "Optional override: storage location " + std::string(CaStorageOptions::locationDefault));
    declaration.option(options_.storageParams, "--storage-param",
                       "Optional override: storage key=value parameter; repeat as needed");
}

void CaShowCommand::run() {
    const auto log = util::logger("keldrow.cli.command.ca.root.CaShowCommand");
    try {
        // Resolving sits inside the try block, so a failure to settle the storage options is
        // reported the same way as a failed lookup.
        const auto storage = options_.toStorageOptions().resolve(context());
        std::optional<util::SecretString> passphrase;
        // The optional stays empty when the option was not given, which is how the service learns
        // that no key check is wanted. The option's own string still holds the text after this and
        // is wiped at the end of run.
        if (options_.passphrase) {
            passphrase.emplace(*options_.passphrase);
        }
        const auto details = console::CliUx::withSpinner("Inspecting local root CA", [&] {
            return services().get<service::ca::LocalCaService>().describe(
                {name_, storage.request, passphrase});
        });
        printDetails(details);
    } catch (const util::StateError& e) {
        // The storage options are built again because the resolved ones went out of scope with the
        // try block. The hints therefore carry the options as this command received them, before
        // resolution against the context.
        if (!explainMissing(e.what(), name_, options_.toStorageOptions())) {
            console::CliUx::failGracefully("CA show failed", std::current_exception(), *log);
        }
    } catch (const util::ArgumentError& e) {
        if (!explainMissing(e.what(), name_, options_.toStorageOptions())) {
            console::CliUx::failGracefully("CA show failed", std::current_exception(), *log);
        }
    } catch (...) {
        console::CliUx::failGracefully("CA show failed", std::current_exception(), *log);
    }
    // Placed after the handlers so that it follows a successful listing as well as a handled
    // error. A return added earlier in run would skip it.
    if (options_.passphrase) {
        util::wipe(*options_.passphrase);
    }
}

}  // namespace keldrow::cli::command::ca::root
