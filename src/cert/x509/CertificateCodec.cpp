#include "cert/x509/CertificateCodec.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <istream>
#include <iterator>
#include <system_error>
#include <utility>

#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cert/x509/KeldrowCertificateExtension.h"
#include "cert/x509/PemBlock.h"
#include "cert/x509/PemCodec.h"
#include "util/AtomicFileWriter.h"
#include "util/Errors.h"
#include "util/OpenSsl.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace keldrow::cert::x509 {

namespace {

constexpr unsigned char derSequence = 0x30;

std::string labelText(std::optional<std::string_view> label) {
    return label ? std::string(*label) : "null";
}

// A whole DER certificate at the start of the input, and the length it takes;
// nothing when the bytes there are not one.
std::optional<Certificate> derCertificateAt(std::string_view input, std::size_t& length) {
    const auto* start = reinterpret_cast<const unsigned char*>(input.data());
    const unsigned char* next = start;
    util::X509Ptr parsed(d2i_X509(nullptr, &next, static_cast<long>(input.size())));
    util::clearOpenSslErrors();
    if (!parsed) {
        return std::nullopt;
    }
    length = static_cast<std::size_t>(next - start);
    return Certificate::fromParsed(std::move(parsed), input.substr(0, length));
}

// The certificates of a PKCS#7 bundle that fills the whole input; nothing when
// the input is not one.
std::optional<std::vector<Certificate>> bundleCertificates(std::string_view input) {
    const auto* start = reinterpret_cast<const unsigned char*>(input.data());
    const unsigned char* next = start;
    const util::Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &next, static_cast<long>(input.size())));
    util::clearOpenSslErrors();
    if (!bundle || static_cast<std::size_t>(next - start) != input.size() ||
        !PKCS7_type_is_signed(bundle.get()) || bundle->d.sign == nullptr) {
        return std::nullopt;
    }
    std::vector<Certificate> out;
    const STACK_OF(X509)* certificates = bundle->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        // OpenSSL keeps no encoding of the bundle's members, so they are
        // encoded again; for DER input that gives the same bytes.
        out.push_back(Certificate::fromX509(sk_X509_value(certificates, i)));
    }
    return out;
}

// The next armoured block at or after `offset`, or nothing when no BEGIN line
// follows. A damaged block, or one with header lines (certificates have none),
// fails.
std::optional<PemBlock> nextPemBlock(std::string_view input, std::size_t offset) {
    std::optional<PemBlock> block = PemBlock::first(input, offset);
    if (block && !block->headers.empty()) {
        throw util::OpenSslError("The PEM armour is damaged");
    }
    return block;
}

std::vector<Certificate> parseAll(std::string_view input) {
    std::vector<Certificate> out;
    std::size_t items = 0;
    bool bundle = false;
    const auto refuseAfterBundle = [&] {
        if (bundle) {
            throw util::ArgumentError("A PKCS#7 bundle must be the whole input.");
        }
    };
    std::size_t offset = 0;
    while (offset < input.size()) {
        bool derRefused = false;
        if (static_cast<unsigned char>(input[offset]) == derSequence) {
            std::size_t length = 0;
            if (auto certificate = derCertificateAt(input.substr(offset), length)) {
                refuseAfterBundle();
                out.push_back(std::move(*certificate));
                offset += length;
                ++items;
                continue;
            }
            if (items == 0 && offset == 0) {
                if (auto members = bundleCertificates(input)) {
                    out = std::move(*members);
                    bundle = true;
                    offset = input.size();
                    ++items;
                    continue;
                }
            }
            // Text may begin with "0"; it is DER only if no armour follows.
            derRefused = true;
        }
        std::optional<PemBlock> block = nextPemBlock(input, offset);
        if (!block) {
            if (derRefused) {
                throw util::ArgumentError("The input holds DER data that is not an X.509 certificate.");
            }
            break;
        }
        refuseAfterBundle();
        std::size_t length = 0;
        const std::string_view content = block->content.reveal();
        if (auto certificate = derCertificateAt(content, length); certificate && length == content.size()) {
            out.push_back(std::move(*certificate));
        } else if (auto members = items == 0 ? bundleCertificates(content) : std::nullopt;
                   members && input.find("-----BEGIN ", block->end) == std::string_view::npos) {
            out = std::move(*members);
            bundle = true;
        } else {
            throw util::ArgumentError("The PEM block \"" + block->label +
                                      "\" does not hold an X.509 certificate.");
        }
        offset = block->end;
        ++items;
    }
    if (out.empty() && !input.empty()) {
        throw util::ArgumentError("The input holds no X.509 certificate.");
    }
    return out;
}

// SHA-256 fetched from the provider once: an implicit fetch on every digest
// costs more than hashing a certificate.
const EVP_MD* sha256() {
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

std::string readStream(std::istream& input) {
    std::string bytes{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    if (input.bad()) {
        throw std::system_error(std::make_error_code(std::errc::io_error), "The input stream failed");
    }
    return bytes;
}

}  // namespace

std::vector<Certificate> CertificateCodec::readAll(std::string_view bytes,
                                                   std::optional<std::string_view> sourceLabel) {
    try {
        return parseAll(bytes);
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Unable to parse X.509 certificate: " + labelText(sourceLabel),
                                        std::current_exception());
    }
}

std::vector<Certificate> CertificateCodec::readAll(std::istream& input,
                                                   std::optional<std::string_view> sourceLabel) {
    std::string bytes;
    try {
        bytes = readStream(input);
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Unable to parse X.509 certificate: " + labelText(sourceLabel),
                                        std::current_exception());
    }
    return readAll(std::string_view(bytes), sourceLabel);
}

Certificate CertificateCodec::read(std::string_view bytes, std::optional<std::string_view> sourceLabel) {
    std::vector<Certificate> certificates = readAll(bytes, sourceLabel);
    if (certificates.size() != 1) {
        throw util::ArgumentError("Certificate input must contain exactly one X.509 certificate: " +
                                  labelText(sourceLabel));
    }
    return std::move(certificates.front());
}

Certificate CertificateCodec::read(std::istream& input, std::optional<std::string_view> sourceLabel) {
    std::vector<Certificate> certificates = readAll(input, sourceLabel);
    if (certificates.size() != 1) {
        throw util::ArgumentError("Certificate input must contain exactly one X.509 certificate: " +
                                  labelText(sourceLabel));
    }
    return std::move(certificates.front());
}

Certificate CertificateCodec::read(std::string_view pemText) {
    if (util::isBlank(pemText)) {
        throw util::ArgumentError("Certificate PEM is required");
    }
    return read(std::string_view(util::toUsAscii(pemText)), std::string_view("certificate PEM"));
}

Certificate CertificateCodec::read(const std::filesystem::path& path) {
    if (path.empty()) {
        throw util::ArgumentError("Certificate path is required");
    }
    const std::filesystem::path normal = util::absoluteNormalized(path);
    std::error_code statusError;
    if (!std::filesystem::is_regular_file(normal, statusError)) {
        throw util::ArgumentError("Certificate file does not exist: " + normal.string());
    }
    std::string bytes;
    try {
        bytes = util::FileOperations::posix().readRegularFile(normal, maximumFileSize);
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Unable to read certificate: " + normal.string(),
                                        std::current_exception());
    }
    return read(std::string_view(bytes), std::string_view(normal.native()));
}

std::string CertificateCodec::fingerprintSha256(const Certificate& certificate) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    return fingerprintSha256(certificate.der());
}

std::string CertificateCodec::fingerprintSha256(std::string_view der) {
    try {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        util::clearOpenSslErrors();
        if (EVP_Digest(der.data(), der.size(), digest, &length, sha256(), nullptr) != 1) {
            throw util::OpenSslError("SHA-256 failed");
        }
        return util::toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to calculate certificate fingerprint", std::current_exception());
    }
}

std::string CertificateCodec::normalizeFingerprint(std::optional<std::string_view> fingerprint) {
    if (!fingerprint) {
        return "";
    }
    std::string kept;
    kept.reserve(fingerprint->size());
    for (const char c : *fingerprint) {
        if (c != ':' && c != ' ') {
            kept.push_back(c);
        }
    }
    return util::toLowerCase(util::trim(kept));
}

bool CertificateCodec::isKeldrow(const Certificate& certificate) {
    return !certificate.empty() && isKeldrow(X509_get0_extensions(certificate.x509()));
}

bool CertificateCodec::isKeldrow(const STACK_OF(X509_EXTENSION) * extensions) {
    // The fixed product OID, whatever the configuration says; made once, as a
    // listing asks this of every certificate of a store.
    static const ASN1_OBJECT* const oid =
        OBJ_txt2obj(api::identity::KeldrowCertificateIdentity::product().oid().c_str(), 1);
    const int index = oid != nullptr ? X509v3_get_ext_by_OBJ(extensions, oid, -1) : -1;
    X509_EXTENSION* extension = index >= 0 ? X509v3_get_ext(extensions, index) : nullptr;
    const ASN1_OCTET_STRING* value = extension ? X509_EXTENSION_get_data(extension) : nullptr;
    if (value == nullptr) {
        util::clearOpenSslErrors();
        return false;
    }
    const unsigned char* start = ASN1_STRING_get0_data(value);
    const unsigned char* next = start;
    const long length = ASN1_STRING_length(value);
    const util::Asn1StringPtr text(d2i_ASN1_UTF8STRING(nullptr, &next, length));
    util::clearOpenSslErrors();
    if (!text || next - start != length || ASN1_STRING_type(text.get()) != V_ASN1_UTF8STRING) {
        return false;
    }
    const std::string_view word(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text.get())),
                                static_cast<std::size_t>(ASN1_STRING_length(text.get())));
    return word == KeldrowCertificateExtension::productWord;
}

std::string CertificateCodec::toPem(const Certificate& certificate, std::string_view lineSeparator) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    try {
        return PemCodec::toPem(certificate, lineSeparator);
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to serialize certificate as PEM", std::current_exception());
    }
}

void CertificateCodec::writePem(const Certificate& certificate, const std::filesystem::path& path,
                                const util::FileOperations& files) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    try {
        util::AtomicFileWriter(files).writeWithDefaultPermissions(util::absoluteNormalized(path),
                                                                  toPem(certificate));
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to write certificate to " + path.string(),
                                     std::current_exception());
    }
}

}  // namespace keldrow::cert::x509
