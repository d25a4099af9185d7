/*
 * Turns a certificate into its pin text by upper-casing the codec's SHA-256 fingerprint, and
 * reports failures as argument errors.
 */
#include "client/tls/certificate/CertificateFingerprint.h"

#include <exception>

#include "cert/x509/CertificateCodec.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::client::tls::certificate {

std::string CertificateFingerprint::sha256(const cert::x509::Certificate& certificate) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    // Only a StateError is translated, keeping the original as its cause; other exceptions pass
    // through unchanged.
    try {
        return util::toUpperCase(cert::x509::CertificateCodec::fingerprintSha256(certificate));
    } catch (const util::StateError&) {
        throw util::CausedArgumentError("Unable to fingerprint the public X.509 certificate.",
                                        std::current_exception());
    }
}

}  // namespace keldrow::client::tls::certificate
