#include "cli/service/trust/KeldrowCertificateMarker.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/DistinguishedName.h"
#include "util/Errors.h"
#include "util/OpenSsl.h"
#include "util/Paths.h"

namespace keldrow::cli::service::trust {

namespace fs = std::filesystem;
using cert::x509::Certificate;

namespace {

util::Instant instantOf(const ASN1_TIME* time) {
    std::tm fields{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) {
        throw util::OpenSslError("The certificate's validity time could not be read.");
    }
    return util::Instant::ofEpochSecond(static_cast<std::int64_t>(timegm(&fields)));
}

const X509* requireX509(const Certificate& certificate) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    return certificate.x509();
}

}  // namespace

Certificate KeldrowCertificateMarker::readCertificate(const std::optional<fs::path>& path) {
    if (!path || path->empty()) {
        throw util::ArgumentError("Certificate path is required");
    }
    const fs::path absolute = util::absoluteNormalized(*path);
    std::error_code error;
    if (!fs::is_regular_file(absolute, error)) {
        throw util::ArgumentError("Certificate file does not exist: " + absolute.string());
    }
    try {
        return cert::x509::CertificateCodec::read(absolute);
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Unable to read certificate: " + absolute.string(),
                                        std::current_exception());
    }
}

std::string KeldrowCertificateMarker::subject(const Certificate& certificate) {
    return cert::x509::DistinguishedName::rfc2253(X509_get_subject_name(requireX509(certificate)));
}

std::string KeldrowCertificateMarker::issuer(const Certificate& certificate) {
    return cert::x509::DistinguishedName::rfc2253(X509_get_issuer_name(requireX509(certificate)));
}

util::Instant KeldrowCertificateMarker::validFrom(const Certificate& certificate) {
    return instantOf(X509_get0_notBefore(requireX509(certificate)));
}

util::Instant KeldrowCertificateMarker::validUntil(const Certificate& certificate) {
    return instantOf(X509_get0_notAfter(requireX509(certificate)));
}

}  // namespace keldrow::cli::service::trust
