#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cert/x509/Certificate.h"
#include "util/FileOperations.h"
#include "util/Platform.h"

namespace keldrow::cert::x509 {

// Reading certificates from files, PEM text and bytes; their SHA-256
// fingerprints; the test for the product identity extension; PEM output.
//
// Accepted input is zero or more certificates one after another, each DER or PEM
// armour (lines ending in LF or CR LF, text before a block skipped, text after
// the last block ignored), or a PKCS#7 certificate bundle, DER or armoured, that
// is the whole input. Every armoured block must hold a certificate.
//
// Reading fails with ArgumentError, fingerprints and PEM output with StateError,
// and an empty certificate where one is required with NullArgumentError
// "certificate". None of them is meant for the user as it stands.
class CertificateCodec {
  public:
    // One certificate, PEM or DER, from a regular file of at most
    // `maximumFileSize` bytes. The messages name the path made absolute and
    // normalised; an empty path counts as absent.
    static Certificate read(const std::filesystem::path& path);

    // Far beyond any one certificate, and small enough to hold in memory.
    static constexpr std::size_t maximumFileSize = 1024 * 1024;

    // One certificate from PEM text; a character outside US-ASCII reads as "?".
    // The source label is "certificate PEM".
    static Certificate read(std::string_view pemText);
    static Certificate read(const std::string& pemText) { return read(std::string_view(pemText)); }
    static Certificate read(const char* pemText) { return read(std::string_view(pemText)); }

    // One certificate from the rest of a stream, which stays open. The label
    // names the input in messages ("null" when absent).
    static Certificate read(std::istream& input, std::optional<std::string_view> sourceLabel);
    // The same over bytes already in memory.
    static Certificate read(std::string_view bytes, std::optional<std::string_view> sourceLabel);

    // Every certificate of the rest of a stream, in input order; empty input
    // gives none. The stream stays open.
    static std::vector<Certificate> readAll(std::istream& input, std::optional<std::string_view> sourceLabel);
    static std::vector<Certificate> readAll(std::string_view bytes,
                                            std::optional<std::string_view> sourceLabel);

    // The SHA-256 of the DER bytes as 64 lower-case hexadecimal digits.
    static std::string fingerprintSha256(const Certificate& certificate);
    // The same over DER bytes that need not have been parsed.
    static std::string fingerprintSha256(std::string_view der);

    // A typed fingerprint in comparison form: every ":" and " " dropped, trimmed,
    // lower-cased. Absent gives "". Nothing is checked.
    static std::string normalizeFingerprint(std::optional<std::string_view> fingerprint);

    // Whether the certificate carries the product identity extension with the
    // value the product writes. Never fails; an empty certificate gives false.
    static bool isKeldrow(const Certificate& certificate);
    // The same over a certificate's extensions (null counts as none).
    static bool isKeldrow(const STACK_OF(X509_EXTENSION) * extensions);

    static std::string toPem(const Certificate& certificate,
                             std::string_view lineSeparator = util::lineSeparator);

    // Writes the PEM text to the path, creating missing parent directories and
    // replacing an existing file; the file has the platform's default
    // permissions, as public material. The text goes to a temporary file beside
    // the target first, so that a failed write leaves the old file whole.
    static void writePem(const Certificate& certificate, const std::filesystem::path& path,
                         const util::FileOperations& files = util::FileOperations::posix());
};

}  // namespace keldrow::cert::x509
