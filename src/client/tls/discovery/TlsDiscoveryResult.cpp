#include "client/tls/discovery/TlsDiscoveryResult.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdio>
#include <optional>

#include "util/Errors.h"
#include "util/OpenSsl.h"
#include "util/Text.h"

namespace keldrow::client::tls::discovery {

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

std::string rfc2253(const X509_NAME* name) {
    // Characters beyond US-ASCII stay UTF-8 rather than hex escapes; a value
    // that cannot be decoded is shown as the hex dump of its encoding.
    auto text = printName(name, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    if (!text || !util::isValidUtf8(*text)) {
        text = printName(name, XN_FLAG_RFC2253 | ASN1_STRFLGS_DUMP_ALL);
    }
    return text ? escapeC1Controls(*text) : std::string();
}

}  // namespace

TlsDiscoveryResult::TlsDiscoveryResult(origin::TlsOrigin origin, cert::x509::Certificate leafCertificate)
    : origin_(std::move(origin)), leafCertificate_(std::move(leafCertificate)) {
    if (leafCertificate_.empty()) {
        throw util::NullArgumentError("leafCertificate");
    }
}

std::string TlsDiscoveryResult::subject() const {
    return util::cutToUtf16(rfc2253(X509_get_subject_name(leafCertificate_.x509())), subjectLimit, "\u2026");
}

}  // namespace keldrow::client::tls::discovery
