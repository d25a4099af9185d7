#include "cert/x509/CertificateFields.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "util/Errors.h"
#include "util/OpenSsl.h"

namespace keldrow::cert::x509 {

namespace {

const Certificate& required(const Certificate& certificate) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    return certificate;
}

util::Instant toInstant(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        util::clearOpenSslErrors();
        throw util::ArgumentError("Certificate validity time is invalid");
    }
    return util::Instant::ofEpochSecond(static_cast<std::int64_t>(::timegm(&parts)));
}

}  // namespace

util::Instant CertificateFields::notBefore(const Certificate& certificate) {
    return toInstant(X509_get0_notBefore(required(certificate).x509()));
}

util::Instant CertificateFields::notAfter(const Certificate& certificate) {
    return toInstant(X509_get0_notAfter(required(certificate).x509()));
}

bool CertificateFields::isCa(const Certificate& certificate) {
    // The flags are computed from the extensions on first use; a certificate
    // whose extensions do not decode gets EXFLAG_INVALID and no CA flag.
    const std::uint32_t flags = X509_get_extension_flags(required(certificate).x509());
    return (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) != 0 && (flags & EXFLAG_INVALID) == 0;
}

}  // namespace keldrow::cert::x509
