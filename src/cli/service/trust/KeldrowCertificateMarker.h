#pragma once

#include <filesystem>
#include <optional>

#include "cert/x509/Certificate.h"

namespace keldrow::cli::service::trust {

// The reader of the one certificate file that `cert inspect` examines.
class KeldrowCertificateMarker {
  public:
    KeldrowCertificateMarker() = delete;

    // The one X.509 certificate, PEM or DER, of the file. Fails with ArgumentError:
    // "Certificate path is required" (absent or empty path), "Certificate file
    // does not exist: " + the absolute path (not a regular file, links followed),
    // "Unable to read certificate: " + the absolute path with the reading failure
    // as its cause (unreadable, not a certificate, more than one).
    static cert::x509::Certificate readCertificate(const std::optional<std::filesystem::path>& path);
};

}  // namespace keldrow::cli::service::trust
