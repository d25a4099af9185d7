#pragma once

#include <filesystem>
#include <string>

#include "cert/x509/Certificate.h"

namespace keldrow::cli::service::trust {

// A CA certificate file confirmed for the trust stores: the absolute, normalised
// path of the file, the certificate, its SHA-256 fingerprint (64 lower-case hex
// digits), its subject in RFC 2253 form and the nickname under which a store
// that names entries keeps it. Made by TrustCertificateValidator::readCa, which
// does the checks; the record makes none of its own.
class TrustCertificate {
  public:
    TrustCertificate(std::filesystem::path sourcePath, cert::x509::Certificate certificate,
                     std::string fingerprintSha256, std::string subject, std::string nickname)
        : sourcePath_(std::move(sourcePath)),
          certificate_(std::move(certificate)),
          fingerprintSha256_(std::move(fingerprintSha256)),
          subject_(std::move(subject)),
          nickname_(std::move(nickname)) {}

    const std::filesystem::path& sourcePath() const { return sourcePath_; }
    const cert::x509::Certificate& certificate() const { return certificate_; }
    const std::string& fingerprintSha256() const { return fingerprintSha256_; }
    const std::string& subject() const { return subject_; }
    const std::string& nickname() const { return nickname_; }

    friend bool operator==(const TrustCertificate&, const TrustCertificate&) = default;

  private:
    std::filesystem::path sourcePath_;
    cert::x509::Certificate certificate_;
    std::string fingerprintSha256_;
    std::string subject_;
    std::string nickname_;
};

}  // namespace keldrow::cli::service::trust
