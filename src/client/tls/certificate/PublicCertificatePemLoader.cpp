/*
 * Loads a PEM trust store in stages, each of which must pass before the next: path and file type,
 * size, bounded read, UTF-8, search for key material, parsing. Size and read failures are first
 * raised as internal or standard exceptions and turned into TlsCertificateException in load(). The
 * text is searched before it is parsed, so a file with a forbidden marker never reaches the
 * certificate codec.
 */
#include "client/tls/certificate/PublicCertificatePemLoader.h"

#include <cerrno>
#include <exception>
#include <fstream>
#include <system_error>

#include "cert/x509/CertificateCodec.h"
#include "client/tls/certificate/TlsCertificateException.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace keldrow::client::tls::certificate {

namespace {

// Internal signal that stays within load(). Its handler must stand before the one for
// std::exception, its base, or an oversized file would be reported as unreadable.
class SizeLimitExceeded : public std::exception {};

// At most `limit` bytes and one more, so that a file that grew after its size
// was taken is still never read whole.
std::string readBounded(const std::filesystem::path& path, std::uintmax_t limit) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::filesystem::filesystem_error("cannot open for reading", path,
                                                std::error_code(errno, std::generic_category()));
    }
    // With the limit of 1048576 the buffer holds 1048577 bytes: a file of exactly the limit
    // passes, while one more byte shows that it is too large.
    std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Reaching the end early sets eofbit and failbit but not badbit, so a short file is no error
    // here.
    if (file.bad()) {
        throw std::filesystem::filesystem_error("cannot read", path,
                                                std::make_error_code(std::errc::io_error));
    }
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > limit) {
        throw SizeLimitExceeded();
    }
    return bytes;
}

}  // namespace

std::vector<cert::x509::Certificate> PublicCertificatePemLoader::load(
    const std::optional<std::filesystem::path>& path) const {
    if (!path || util::isBlank(path->native())) {
        throw TlsCertificateException("A public PEM trust-store path is required.");
    }
    const std::filesystem::path normal = util::absoluteNormalized(*path);
    std::error_code error;
    // The error_code overload does not throw, so a missing or inaccessible path also ends in this
    // refusal.
    if (!std::filesystem::is_regular_file(normal, error)) {
        throw TlsCertificateException("The configured PEM trust store is not a regular file.");
    }
    std::string text;
    try {
        const std::uintmax_t size = std::filesystem::file_size(normal);
        if (size > maximumSize) {
            throw SizeLimitExceeded();
        }
        text = readBounded(normal, maximumSize);
        if (!util::isValidUtf8(text)) {
            // Thrown inside the try, so bad encoding is reported as a read failure with this error
            // as its cause.
            throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                    "The file is not valid UTF-8 text");
        }
    } catch (const SizeLimitExceeded&) {
        throw TlsCertificateException("The configured PEM trust store exceeds the supported size limit.");
    } catch (const std::exception&) {
        throw TlsCertificateException("Unable to read the configured PEM trust store.",
                                      std::current_exception());
    }
    rejectSecretMaterial(text);
    std::vector<cert::x509::Certificate> certificates = parseCertificates(text);
    // Parsing accepts empty text, so a file of zero bytes passes the earlier stages and is refused
    // here.
    if (certificates.empty()) {
        throw TlsCertificateException("The PEM trust store contains no public X.509 certificates.");
    }
    return certificates;
}

void PublicCertificatePemLoader::rejectSecretMaterial(std::string_view text) {
    const std::string upper = util::toUpperCase(text);
    // The search ignores PEM structure: "BEGIN RSA PUBLIC KEY" is refused through "BEGIN RSA "
    // although it names no private key.
    for (const std::string_view marker : {"PRIVATE KEY", "BEGIN ENCRYPTED", "BEGIN RSA ", "BEGIN EC "}) {
        if (upper.find(marker) != std::string::npos) {
            throw TlsCertificateException("The PEM trust store must contain public certificates only.");
        }
    }
}

std::vector<cert::x509::Certificate> PublicCertificatePemLoader::parseCertificates(std::string_view text) {
    try {
        return cert::x509::CertificateCodec::readAll(std::string_view(util::toUsAscii(text)),
                                                     std::string_view("PEM trust store"));
    } catch (const std::exception&) {
        throw TlsCertificateException("The PEM trust store is malformed or unsupported.",
                                      std::current_exception());
    }
}

}  // namespace keldrow::client::tls::certificate
