#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/tls/origin/TlsOrigin.h"
#include "util/AtomicFileWriter.h"
#include "util/Clock.h"
#include "util/FileOperations.h"

namespace keldrow::cli::session {

// The token-verification material of each server, kept per origin under the key
// directory: `<storageKey>/backend-jwt-ed25519-public.pem` holds the server's
// public key PEM and `backend-jwt-validation.properties` beside it the issuer and
// audience. Both are written whole and owner-only through the atomic writer,
// one after the other, not as one unit, both under the key file's update lock,
// which sweeps what killed runs staged beside them. Both are read only as
// regular files (links followed) of at most `maximumFileSize` bytes. The store keeps no state but the file
// operations it works through; its failures are plain argument and state errors.
class CliJwtVerifierPublicKeyStore {
  public:
    struct ValidationMetadata {
        std::string issuer;
        std::string audience;  // may name several audiences separated by commas; kept as one text
        bool operator==(const ValidationMetadata&) const = default;
    };

    static constexpr std::string_view keyFileName = "backend-jwt-ed25519-public.pem";
    static constexpr std::string_view metadataFileName = "backend-jwt-validation.properties";
    static constexpr std::size_t maximumFileSize = 64 * 1024;

    explicit CliJwtVerifierPublicKeyStore(const util::FileOperations& files = util::FileOperations::posix(),
                                          const util::Clock& clock = util::Clock::system())
        : files_(files), writer_(files), clock_(clock) {}

    // The origin's key file: the key directory made absolute and normalised, the
    // origin's storage key, the key file name. Touches no file. An empty directory
    // or an absent origin fails with util::ArgumentError.
    static std::filesystem::path pathFor(const std::filesystem::path& keyDirectory,
                                         const std::optional<client::tls::origin::TlsOrigin>& origin);

    // Checks issuer and audience before anything is written, then writes the key
    // file, then the metadata file. A failure of the second leaves the new key
    // beside the previous metadata.
    void save(const std::filesystem::path& keyFile, std::optional<std::string_view> pem,
              std::optional<std::string_view> issuer, std::optional<std::string_view> audience) const;

    // The issuer and audience stored beside the key file; absent when there is no
    // metadata file, whether or not the key file exists.
    std::optional<ValidationMetadata> loadValidationMetadata(const std::filesystem::path& keyFile) const;

    // `normalizedPem` as `normalizePem` gives it.
    void saveKey(const std::filesystem::path& keyFile, std::string_view normalizedPem) const;

    // The values must already be normalised.
    void saveValidationMetadata(const std::filesystem::path& keyFile, std::string_view issuer,
                                std::string_view audience) const;

    // JSON-escaped "\n" pairs become line feeds and the ends are trimmed; the
    // result must hold "BEGIN PUBLIC KEY" and "END PUBLIC KEY". The key itself is
    // decoded only by the token validator.
    static std::string normalizePem(std::optional<std::string_view> text);

    // Present, not blank, on one line; returned trimmed.
    static std::string normalizeIssuer(std::optional<std::string_view> text);
    static std::string normalizeAudience(std::optional<std::string_view> text);

  private:
    const util::FileOperations& files_;
    util::AtomicFileWriter writer_;
    const util::Clock& clock_;
};

}  // namespace keldrow::cli::session
