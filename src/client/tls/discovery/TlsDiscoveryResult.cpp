/*
 * Pairs a contacted origin with the certificate its server showed; an empty certificate is refused
 * at construction, so the subject can later be read without testing for one again.
 */
#include "client/tls/discovery/TlsDiscoveryResult.h"

#include "cert/x509/CertificateFields.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::client::tls::discovery {

TlsDiscoveryResult::TlsDiscoveryResult(origin::TlsOrigin origin, cert::x509::Certificate leafCertificate)
    : origin_(std::move(origin)), leafCertificate_(std::move(leafCertificate)) {
    if (leafCertificate_.empty()) {
        throw util::NullArgumentError("leafCertificate");
    }
}

std::string TlsDiscoveryResult::subject() const {
    return util::cutToUtf16(cert::x509::CertificateFields::subject(leafCertificate_), subjectLimit, "\u2026");
}

}  // namespace keldrow::client::tls::discovery
