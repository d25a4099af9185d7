/*
 * Reads one certificate file and prints its names, fingerprint, validity and whether it carries
 * the Keldrow marker. The marker is looked up on each run, but its absence is an error only with
 * --keldrow; otherwise it is simply one of the reported facts. The check stands between reading
 * and printing, so a rejected certificate produces no report rows. Failures from either step end
 * in the one handler of run().
 */
#include "cli/command/cert/CertInspectCommand.h"

#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateFields.h"
#include "cert/x509/KeldrowCertificateExtension.h"
#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/trust/KeldrowCertificateMarker.h"
#include "util/Log.h"

namespace keldrow::cli::command::cert {

using service::trust::KeldrowCertificateMarker;

void CertInspectCommand::declare(CliCommandDeclaration& declaration) {
    // Required, so run() uses the path without testing for an empty one.
    declaration.option(certificate_, "--certificate", "PEM or DER certificate path").required();
    declaration.flag(requireKeldrow_, "--keldrow", "Require the exact signed Keldrow certificate marker");
}

void CertInspectCommand::run() {
    const auto log = util::logger("keldrow.cli.command.cert.CertInspectCommand");
    try {
        const auto certificate = KeldrowCertificateMarker::readCertificate(certificate_);
        // Kept in a variable because three places depend on it: the --keldrow check, the "keldrow"
        // row and the two marker rows.
        const bool marked = keldrow::cert::x509::CertificateCodec::isKeldrow(certificate);
        // Thrown ahead of the success line, so a script that relies on the flag does not see a
        // success message for an unmarked certificate.
        if (requireKeldrow_ && !marked) {
            throw failure::CliUserMessageException(
                "Certificate does not contain the exact signed Keldrow marker",
                failure::CliFailureReason::USER_INPUT,
                "Inspect the intended public certificate or omit --keldrow when a "
                "marker check is not required.");
        }
        console::CliUx::success("Certificate inspection complete");
        console::CliUx::row("subject", keldrow::cert::x509::CertificateFields::subject(certificate));
        console::CliUx::row("issuer", keldrow::cert::x509::CertificateFields::issuer(certificate));
        console::CliUx::row("fingerprint",
                            keldrow::cert::x509::CertificateCodec::fingerprintSha256(certificate));
        console::CliUx::row("validFrom",
                            keldrow::cert::x509::CertificateFields::notBefore(certificate).toString());
        console::CliUx::row("validUntil",
                            keldrow::cert::x509::CertificateFields::notAfter(certificate).toString());
        console::CliUx::row("keldrow", marked ? "true" : "false");
        // Both values come from the program's own definitions, not from the file, so they describe
        // this certificate only after the marker was found in it.
        if (marked) {
            console::CliUx::row("marker", keldrow::cert::x509::KeldrowCertificateExtension::productWord);
            console::CliUx::row("markerOid",
                                keldrow::cert::api::identity::KeldrowCertificateIdentity::product().oid());
        }
        // With the flag set, this point is reached only by a marked certificate, which is what
        // lets the first text call it verified. Without the flag the hint is the same for marked
        // and unmarked ones.
        console::CliUx::next(requireKeldrow_
                                 ? "Use this verified certificate with the intended trust-store command."
                                 : "Add `--keldrow` to require the Keldrow marker in automation.");
    } catch (const std::exception&) {
        console::CliUx::failGracefully("Certificate inspection failed", std::current_exception(), *log);
    }
}

}  // namespace keldrow::cli::command::cert
