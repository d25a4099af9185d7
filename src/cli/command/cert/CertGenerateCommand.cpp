/*
 * Asks the server for a new leaf certificate, receives its artifacts as one archive and publishes
 * them on disk. Since the server's change cannot be undone by a local failure, the run tracks how
 * much is known about the leaf: possibly issued, issued under a known ID, or issued without a
 * usable ID. Callbacks move it between these states while the answer arrives, and each move also
 * replaces the notice shown on an interrupt. The handler at the end picks its message from the
 * same state.
 */
#include "cli/command/cert/CertGenerateCommand.h"

#include "cert/api/contract/CertificateKeyAlgorithm.h"
#include "cli/CliServices.h"
#include "cli/console/CliUx.h"
#include "cli/console/InteractiveInput.h"
#include "cli/service/leaf/LeafArtifactOptions.h"
#include "cli/service/leaf/LeafArtifactStaging.h"
#include "cli/service/leaf/LeafCommandService.h"
#include "client/KeldrowIssuedLeafException.h"
#include "client/PendingServerChange.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command::cert {

namespace leaf = keldrow::cert::api::contract::leaf;
using service::leaf::LeafArtifactOptions;
using service::leaf::LeafArtifactStaging;
using service::leaf::LeafCommandService;

// The defaults are the initial values of the bound fields. The exception is --san, whose list
// stays empty here so that run() can tell whether the user gave one.
void CertGenerateCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(name_, "--name", "Human-readable certificate name");
    declaration.option(commonName_, "--common-name",
                       "Certificate subject common name; use --san for every DNS or IP identity");
    declaration.option(
        sans_, "--san",
        "Subject alternative name as TYPE=value; required for hostname validation; repeat DNS= or "
        "IP= values (default: DNS=localhost)");
    declaration.option(days_, "--days", "Leaf validity in days");
    declaration
        .option(outputProfile_, "--output-profile", "ZIP output profile: BOTH, PKCS12_ONLY, or PEM_ONLY")
        .candidates(std::vector<std::string>{"BOTH", "PKCS12_ONLY", "PEM_ONLY"});
    declaration
        .option(algorithm_, "--algorithm",
                "Certificate key algorithm: ecdsa-p256, ecdsa-p384, rsa-3072, or rsa-4096")
        .candidates(std::vector<std::string>{"ecdsa-p256", "ecdsa-p384", "rsa-3072", "rsa-4096"});
    declaration.option(outDir_, "--out-dir", "Directory where the artifact files are written");
    declaration.flag(generatePassword_, "--generate-password",
                     "Generate the PKCS#12 password locally and save it beside the keystore");
    declaration.flag(showGeneratedPassword_, "--show-generated-password",
                     "Display a locally generated PKCS#12 password once");
}

std::vector<leaf::LeafSan> CertGenerateCommand::parseSans(const std::vector<std::string>& values) {
    std::vector<leaf::LeafSan> sans;
    for (const std::string& value : values) {
        const std::size_t separator = value.find('=');
        // The first "=" counts, so "DNS=a=b" gives type "DNS" and value "a=b". For "DNS=" the
        // separator is at 3 and the size is 4, so 3 + 1 == 4 rejects it; "=x" fails with the
        // separator at 0. The test comes before trimming, so a part made of blanks gets past it
        // and reaches fromText() empty.
        if (separator == std::string::npos || separator == 0 || separator + 1 == value.size()) {
            throw util::ArgumentError("--san must use TYPE=value with TYPE DNS or IP");
        }
        sans.push_back(leaf::LeafSan::fromText(util::trim(value.substr(0, separator)),
                                               util::trim(value.substr(separator + 1))));
    }
    return sans;
}

void CertGenerateCommand::run() {
    // Created outside the try block because the handler at the end needs it too.
    const auto log = util::logger("keldrow.cli.command.cert.CertGenerateCommand");
    // From the server's answer on, the leaf is issued: a later failure, or an
    // interrupt, names it, or says how to find it when the answer did not.
    std::optional<LeafArtifactOptions::UnsavedArtifacts> issued;
    std::optional<failure::CliConfirmedChange> unidentified;
    util::InterruptCleanup::Registration unsavedNotice;
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        // Comes before the password step, which depends on the checked profile.
        const leaf::LeafOutputProfile profile =
            LeafArtifactOptions::check(outputProfile_, generatePassword_, showGeneratedPassword_);
        // Asked for before anything else is checked or sent; wiped when it goes.
        const std::optional<util::SecretString> password =
            LeafArtifactOptions::password(profile, generatePassword_, console::InteractiveInput::readSecret);
        const auto algorithm = keldrow::cert::api::contract::CertificateKeyAlgorithm::fromCode(algorithm_);
        const auto sans = parseSans(sans_.empty() ? std::vector<std::string>{"DNS=localhost"} : sans_);

        // The key mode asks the server to generate the key, so there is no signing request to
        // send. The algorithm goes out as the code of the parsed value, not as the option's raw
        // text.
        const leaf::LeafGenerateRequest request{
            .teamCode = scope.teamCode,
            .environment = scope.environment,
            .name = name_,
            .commonName = commonName_,
            .sans = sans,
            .algorithm = std::string(algorithm.code()),
            .validityDays = days_,
            .outputProfile = util::enumName(profile),
            .keyMode = "GENERATE",
            .csrPem = std::nullopt,
            .pkcs12Password = password,
        };
        auto& leaves = services().get<LeafCommandService>();
        // Until the answer names the leaf, or says it cannot, the server may
        // have issued one that only the listing shows.
        client::PendingServerChange issuance(
            "issued a leaf certificate",
            "Run " + printedCommand("keldrow cert list").quoted() +
                " to see whether it did before you run `keldrow cert generate` again.");
        // Made once the server answered: the options are those a later run needs then.
        const auto output = [&] {
            return LeafArtifactOptions::Output{profile, outDir_, generatePassword_, showGeneratedPassword_,
                                               printedCommand("keldrow cert artifact")};
        };
        const auto issuedAs = [&](const util::Uuid& issuanceId) {
            return LeafArtifactOptions::UnsavedArtifacts{
                "The server issued leaf certificate " + issuanceId.toString(), "its artifacts were not saved",
                issuanceId, output()};
        };
        // The step to "issued under a known ID". It ends the pending state first, then records the
        // leaf for the failure path, then sets the interrupt notice from that record, so the
        // notice and a later failure report name the same leaf.
        const auto named = [&](const util::Uuid& issuanceId) {
            issuance.release();
            issued = issuedAs(issuanceId);
            unsavedNotice = failure::CliConfirmedChangeException::namedOnInterrupt(
                LeafArtifactOptions::unsavedArtifacts(*issued, nullptr));
        };
        // Told as soon as the answer's head is in, while its body may still be on its way.
        const auto answered = [&](const std::optional<util::Uuid>& issuanceId) {
            if (issuanceId) {
                named(*issuanceId);
                return;
            }
            // Also after a first id line, when a second names another leaf.
            issuance.release();
            // Takes back an ID recorded earlier. If the head first named leaf A and then turned
            // out ambiguous, keeping A would make the handler report a leaf that may be the wrong
            // one; with issued empty it uses the unidentified message.
            issued.reset();
            unidentified =
                LeafArtifactOptions::unidentifiedLeaf(output(), printedCommand("keldrow cert list"));
            unsavedNotice = failure::CliConfirmedChangeException::namedOnInterrupt(*unidentified);
        };
        const auto download = console::CliUx::withSpinner("Issuing leaf and downloading artifacts", [&] {
            try {
                // The callback runs while generate() is still working, so issued or unidentified
                // may already be set when the call throws. Both are captured by reference and
                // outlive the call.
                return leaves.generate(baseUrl, request, answered);
            } catch (const client::KeldrowIssuedLeafException& unusable) {
                // The exception carries an ID of its own, used when the callback has not recorded
                // one. An ID that is already recorded stays as it is.
                if (!issued) {
                    named(unusable.issuanceId());
                }
                throw;
            }
        });
        // Catches up when the callback left no ID but the finished download has one. From here on
        // a failure to save is reported against that leaf.
        if (!issued && download.issuanceId()) {
            named(*download.issuanceId());
        }
        // The archive holds the private key: kept as a secret and wiped with it.
        std::vector<std::uint8_t> bytes = download.archive();
        const util::SecretString archive(std::string(bytes.begin(), bytes.end()));
        // Destroying a vector does not clear its memory, so this copy is overwritten as soon as
        // the secret holds the content.
        util::wipe(bytes.data(), bytes.size());
        const auto& staging = services().get<LeafArtifactStaging>();
        // A typed password is held back as nullopt; only one generated here is handed over for its
        // password file. The callback drops the interrupt notice, whose claim that the artifacts
        // were not saved stops being true once they are published.
        const auto published =
            staging.publish(archive.reveal(), outDir_, generatePassword_ ? password : std::nullopt,
                            [&] { unsavedNotice.release(); });
        // Both conditions count: the flag alone prints nothing when no password file was written.
        if (published.passwordFile && showGeneratedPassword_) {
            console::CliUx::warn("Generated PKCS#12 password (save it now; it will not be shown again):");
            console::CliUx::info(password->reveal());
        }
        console::CliUx::success("Leaf artifacts downloaded");
        // The answer may have carried no ID even though the archive was saved; the row is then
        // printed with an empty value.
        console::CliUx::row("issuanceId",
                            download.issuanceId() ? download.issuanceId()->toString() : std::string());
        console::CliUx::row("directory", published.directory.string());
        console::CliUx::row("zip", published.archive.string());
        console::CliUx::row("certificate",
                            (published.directory / LeafArtifactStaging::certificateFileName).string());
        // What the archive contains varies, so the key and the key store are looked up in the
        // published directory, and a path is printed only for a file that is there. The
        // certificate row above is printed without such a test.
        if (staging.holdsFile(published.directory, LeafArtifactStaging::privateKeyFileName)) {
            console::CliUx::row("privateKey",
                                (published.directory / LeafArtifactStaging::privateKeyFileName).string());
        }
        if (staging.holdsFile(published.directory, LeafArtifactStaging::pkcs12FileName)) {
            console::CliUx::row("pkcs12",
                                (published.directory / LeafArtifactStaging::pkcs12FileName).string());
        }
        if (published.passwordFile) {
            console::CliUx::row("pkcs12PasswordFile", published.passwordFile->string());
        }
    } catch (const std::exception&) {
        // Taken as an exception pointer so that the original type survives into the report. A
        // known leaf wins over the unidentified message, which matters when both are set: the
        // callback may find no ID and the finished download supply one later. With neither set,
        // the failure came before the server's answer was noted.
        const std::exception_ptr failure = std::current_exception();
        console::CliUx::failGracefully(
            "Leaf generation failed",
            issued ? LeafArtifactOptions::against(issued, failure)
                   : failure::CliConfirmedChangeException::against(unidentified, failure),
            *log);
    }
}

}  // namespace keldrow::cli::command::cert
