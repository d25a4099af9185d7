#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cert/x509/Certificate.h"

namespace keldrow::client::tls::certificate {

// Reads the PEM trust store of a TRUST_STORE profile: a file of public CA
// certificates, refused whole when it looks as if it holds key material. Keeps
// no state and changes nothing on disk. Every failure is a
// TlsCertificateException.
class PublicCertificatePemLoader {
  public:
    static constexpr std::uintmax_t maximumSize = 1024 * 1024;

    virtual ~PublicCertificatePemLoader() = default;

    // The certificates of the file, in file order; at least one. The path is
    // made absolute and normalised; links are followed. An empty path counts as
    // absent.
    virtual std::vector<cert::x509::Certificate> load(const std::optional<std::filesystem::path>& path) const;

    // Refuses text whose upper-case form holds "PRIVATE KEY", "BEGIN ENCRYPTED",
    // "BEGIN RSA " or "BEGIN EC ", anywhere.
    static void rejectSecretMaterial(std::string_view text);

    // The certificates of the text; empty text gives none.
    static std::vector<cert::x509::Certificate> parseCertificates(std::string_view text);
};

}  // namespace keldrow::client::tls::certificate
