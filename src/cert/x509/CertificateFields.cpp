#include "cert/x509/CertificateFields.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "util/Errors.h"
#include "util/OpenSsl.h"
#include "util/Text.h"

namespace keldrow::cert::x509 {

namespace {

std::optional<std::string> printName(const X509_NAME* name, unsigned long flags) {
    const util::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) {
        util::clearOpenSslErrors();
        return std::nullopt;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// RFC 2253 escapes the C0 controls; the C1 ones (U+0080..U+009F) would reach a
// terminal raw in UTF-8, so they get the same hex escape of their bytes.
std::string escapeC1Controls(const std::string& text) {
    std::string out;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        const char32_t c = util::nextCodePoint(text, offset);
        if (c >= 0x80 && c <= 0x9F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\C2\\%02X", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out.append(text, start, offset - start);
        }
    }
    return out;
}

const Certificate& required(const Certificate& certificate) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    return certificate;
}

util::Instant toInstant(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        util::clearOpenSslErrors();
        throw util::ArgumentError("Certificate validity time is invalid");
    }
    return util::Instant::ofEpochSecond(static_cast<std::int64_t>(::timegm(&parts)));
}

}  // namespace

std::string CertificateFields::rfc2253(const X509_NAME* name) {
    // Characters beyond US-ASCII stay UTF-8 rather than hex escapes; a value
    // that cannot be decoded is shown as the hex dump of its encoding.
    auto text = printName(name, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    if (!text || !util::isValidUtf8(*text)) {
        text = printName(name, XN_FLAG_RFC2253 | ASN1_STRFLGS_DUMP_ALL);
    }
    return text ? escapeC1Controls(*text) : std::string();
}

std::string CertificateFields::subject(const Certificate& certificate) {
    return rfc2253(X509_get_subject_name(required(certificate).x509()));
}

util::Instant CertificateFields::notBefore(const Certificate& certificate) {
    return toInstant(X509_get0_notBefore(required(certificate).x509()));
}

util::Instant CertificateFields::notAfter(const Certificate& certificate) {
    return toInstant(X509_get0_notAfter(required(certificate).x509()));
}

bool CertificateFields::isCa(const Certificate& certificate) {
    // The flags are computed from the extensions on first use; a certificate
    // whose extensions do not decode gets EXFLAG_INVALID and no CA flag.
    const std::uint32_t flags = X509_get_extension_flags(required(certificate).x509());
    return (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) != 0 && (flags & EXFLAG_INVALID) == 0;
}

}  // namespace keldrow::cert::x509
