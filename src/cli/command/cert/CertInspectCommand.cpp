#include "cli/command/cert/CertInspectCommand.h"

#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateFields.h"
#include "cert/x509/KeldrowCertificateExtension.h"
#include "cli/CliUserMessageException.h"
#include "cli/CliUx.h"
#include "cli/service/trust/KeldrowCertificateMarker.h"
#include "util/Log.h"

namespace keldrow::cli::command::cert {

using service::trust::KeldrowCertificateMarker;

void CertInspectCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(certificate_, "--certificate", "PEM or DER certificate path").required();
    declaration.flag(requireKeldrow_, "--keldrow", "Require the exact signed Keldrow certificate marker");
}

void CertInspectCommand::run() {
    const auto log = util::logger("keldrow.cli.command.cert.CertInspectCommand");
    try {
        const auto certificate = KeldrowCertificateMarker::readCertificate(certificate_);
        const bool marked = keldrow::cert::x509::CertificateCodec::isKeldrow(certificate);
        if (requireKeldrow_ && !marked) {
            throw CliUserMessageException("Certificate does not contain the exact signed Keldrow marker",
                                          CliFailureReason::USER_INPUT,
                                          "Inspect the intended public certificate or omit --keldrow when a "
                                          "marker check is not required.");
        }
        CliUx::success("Certificate inspection complete");
        CliUx::row("subject", keldrow::cert::x509::CertificateFields::subject(certificate));
        CliUx::row("issuer", keldrow::cert::x509::CertificateFields::issuer(certificate));
        CliUx::row("fingerprint", keldrow::cert::x509::CertificateCodec::fingerprintSha256(certificate));
        CliUx::row("validFrom", keldrow::cert::x509::CertificateFields::notBefore(certificate).toString());
        CliUx::row("validUntil", keldrow::cert::x509::CertificateFields::notAfter(certificate).toString());
        CliUx::row("keldrow", marked ? "true" : "false");
        if (marked) {
            CliUx::row("marker", keldrow::cert::x509::KeldrowCertificateExtension::productWord);
            CliUx::row("markerOid",
                       keldrow::cert::api::identity::KeldrowCertificateIdentity::product().oid());
        }
        CliUx::next(requireKeldrow_ ? "Use this verified certificate with the intended trust-store command."
                                    : "Add `--keldrow` to require the Keldrow marker in automation.");
    } catch (const std::exception&) {
        CliUx::failGracefully("Certificate inspection failed", std::current_exception(), *log);
    }
}

}  // namespace keldrow::cli::command::cert
