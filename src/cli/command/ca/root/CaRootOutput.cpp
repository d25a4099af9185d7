/*
 * Writes the report on a stored local Root from its record, giving the certificate and the private
 * key as paths and not as contents, and closes with the command that shows that Root.
 */
#include "cli/command/ca/root/CaRootOutput.h"

#include "cert/x509/CertificateCodec.h"
#include "cli/console/CertificateDisplay.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "util/PrintedCommand.h"

namespace keldrow::cli::command::ca::root {

void CaRootOutput::emptyLine() {
    console::processConsole().write(console::CliStream::OUT, "\n");
}

void CaRootOutput::storedRoot(std::string_view successLine, const model::ca::LocalCaRecord& record,
                              const CaStorageOptions& storage) {
    console::CliUx::success(successLine);
    emptyLine();
    console::CliUx::section("\U0001F333 Protected Root material");
    console::CliUx::row("name", record.name());
    console::CliUx::row("algorithm", record.algorithm());
    console::CliUx::row("certificate", record.certificatePath());
    console::CliUx::row("privateKey", record.privateKeyPath());
    // Both rows come from the same stored value, one formatted for people and one normalized for
    // tools. `ca root list` prints the stored value as it is under the same machine label.
    console::CliUx::row("fingerprint.human",
                        console::CertificateDisplay::fingerprintHuman(record.fingerprintSha256()));
    console::CliUx::row("fingerprint.machine",
                        cert::x509::CertificateCodec::normalizeFingerprint(record.fingerprintSha256()));
    console::CliUx::row("provenance", console::CliUx::humanStatus(util::enumName(record.provenance())));
    // A fixed text: the passphrase is not passed to this method, so it cannot reach the output
    // here.
    console::CliUx::row("passphrase", "Protected; never displayed");
    emptyLine();
    console::CliUx::section("\U0001F9ED Next");
    console::CliUx::commandRow(
        "command",
        storage.printedCommand("keldrow ca root show").option("--name", record.name().value_or("")));
}

}  // namespace keldrow::cli::command::ca::root
