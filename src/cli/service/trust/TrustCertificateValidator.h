#pragma once

#include <filesystem>
#include <optional>

#include "cli/service/trust/TrustCertificate.h"

namespace keldrow::cli::service::trust {

// Turns the certificate file of a trust operation into its TrustCertificate:
// exactly one X.509 certificate, PEM or DER, that declares itself a CA. Reads
// the file once and changes nothing.
class TrustCertificateValidator {
  public:
    // Every failure is an ArgumentError naming the absolute, normalised path:
    // "Certificate path is required" (absent or empty path), "Certificate file
    // does not exist: " (not a regular file, links followed), and "Unable to
    // parse CA certificate: " with the reader's failure or "Certificate is not a
    // CA certificate: " as its cause.
    TrustCertificate readCa(const std::optional<std::filesystem::path>& certificatePath) const;

    // "keldrow Root [" + the first 12 fingerprint digits upper-cased + "]".
    static std::string nickname(std::string_view fingerprintSha256);
};

}  // namespace keldrow::cli::service::trust
