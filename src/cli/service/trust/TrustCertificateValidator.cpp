/*
 * Takes a CA file through two stages: the path is checked first, then the content is read, tested
 * for CA status and turned into a TrustCertificate. Failures of the second stage leave through one
 * handler that wraps them with the path.
 */
#include "cli/service/trust/TrustCertificateValidator.h"

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateFields.h"
#include "util/Errors.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

using cert::x509::CertificateCodec;
using cert::x509::CertificateFields;

// A fingerprint starting ab12cd34ef56 gives "keldrow Root [AB12CD34EF56]"; a text shorter than 12
// characters is used whole.
std::string TrustCertificateValidator::nickname(std::string_view fingerprintSha256) {
    return "keldrow Root [" + util::toUpperCase(fingerprintSha256.substr(0, 12)) + "]";
}

TrustCertificate TrustCertificateValidator::readCa(
    const std::optional<std::filesystem::path>& certificatePath) const {
    if (!certificatePath || certificatePath->empty()) {
        throw util::ArgumentError("Certificate path is required");
    }
    const std::filesystem::path path = util::absoluteNormalized(*certificatePath);
    // With the error code passed, a path whose status cannot be read counts as not regular instead
    // of raising filesystem_error.
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        throw util::ArgumentError("Certificate file does not exist: " + path.string());
    }
    try {
        cert::x509::Certificate certificate = CertificateCodec::read(path);
        // Thrown inside the try, this refusal also reaches the caller as the cause of the parse
        // error.
        if (!CertificateFields::isCa(certificate)) {
            throw util::ArgumentError("Certificate is not a CA certificate: " + path.string());
        }
        // The fingerprint, nickname and subject must be derived before the moves below empty their
        // sources.
        std::string fingerprint = CertificateCodec::fingerprintSha256(certificate);
        std::string nick = nickname(fingerprint);
        std::string subject = CertificateFields::subject(certificate);
        return TrustCertificate(path, std::move(certificate), std::move(fingerprint), std::move(subject),
                                std::move(nick));
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Unable to parse CA certificate: " + path.string(),
                                        std::current_exception());
    }
}

}  // namespace keldrow::cli::service::trust
