#include "cli/command/ca/root/CaRootOutput.h"

#include "cert/x509/CertificateCodec.h"
#include "cli/CertificateDisplay.h"
#include "cli/CliConsole.h"
#include "cli/CliUx.h"

namespace keldrow::cli::command::ca::root {

void CaRootOutput::emptyLine() {
    processConsole().write(CliStream::OUT, "\n");
}

void CaRootOutput::storedRoot(std::string_view successLine, const model::ca::LocalCaRecord& record) {
    CliUx::success(successLine);
    emptyLine();
    CliUx::section("\U0001F333 Protected Root material");
    CliUx::row("name", record.name());
    CliUx::row("algorithm", record.algorithm());
    CliUx::row("certificate", record.certificatePath());
    CliUx::row("privateKey", record.privateKeyPath());
    CliUx::row("fingerprint.human", CertificateDisplay::fingerprintHuman(record.fingerprintSha256()));
    CliUx::row("fingerprint.machine",
               cert::x509::CertificateCodec::normalizeFingerprint(record.fingerprintSha256()));
    CliUx::row("provenance", CliUx::humanStatus(util::enumName(record.provenance())));
    CliUx::row("passphrase", "Protected; never displayed");
    emptyLine();
    CliUx::section("\U0001F9ED Next");
    CliUx::row("command", "keldrow ca root show --name '" + record.name().value_or("") + "'");
}

}  // namespace keldrow::cli::command::ca::root
