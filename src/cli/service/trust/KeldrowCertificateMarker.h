#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cert/x509/Certificate.h"
#include "util/Instant.h"

namespace keldrow::cli::service::trust {

// The reader of the one certificate file that `cert inspect` examines, and the
// facts it shows of that certificate.
class KeldrowCertificateMarker {
  public:
    KeldrowCertificateMarker() = delete;

    // The one X.509 certificate, PEM or DER, of the file. Fails with ArgumentError:
    // "Certificate path is required" (absent or empty path), "Certificate file
    // does not exist: " + the absolute path (not a regular file, links followed),
    // "Unable to read certificate: " + the absolute path with the reading failure
    // as its cause (unreadable, not a certificate, more than one).
    static cert::x509::Certificate readCertificate(const std::optional<std::filesystem::path>& path);

    // Subject and issuer in RFC 2253 form.
    static std::string subject(const cert::x509::Certificate& certificate);
    static std::string issuer(const cert::x509::Certificate& certificate);

    // notBefore and notAfter. Fails with StateError for a time OpenSSL cannot read.
    static util::Instant validFrom(const cert::x509::Certificate& certificate);
    static util::Instant validUntil(const cert::x509::Certificate& certificate);
};

}  // namespace keldrow::cli::service::trust
