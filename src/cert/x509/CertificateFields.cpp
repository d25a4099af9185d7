/*
 * Turns OpenSSL names, times and extension flags into the RFC 2253 text, instants and CA answer
 * that callers show. Methods that take a certificate first pass it through `required`, so an empty
 * one throws before OpenSSL is handed its pointer. Subject and issuer then meet in `rfc2253`,
 * which groups the name's entries into RDNs and has `valueText` print each value, falling back to
 * `hexOfEncoding` where no text can be shown. Both validity bounds go through `instant`. No state
 * is kept between calls, but failed conversions clear OpenSSL's error queue, so that a later call
 * does not find their errors there.
 */
#include "cert/x509/CertificateFields.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "util/Errors.h"
#include "util/OpenSsl.h"
#include "util/Text.h"

namespace keldrow::cert::x509 {

namespace {

struct Keyword {
    int nid;
    std::string_view name;
};

// The attribute types that RFC 2253 names by keyword.
constexpr std::array<Keyword, 9> keywords{{
    {NID_commonName, "CN"},
    {NID_localityName, "L"},
    {NID_stateOrProvinceName, "ST"},
    {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"},
    {NID_countryName, "C"},
    {NID_streetAddress, "STREET"},
    {NID_domainComponent, "DC"},
    {NID_userId, "UID"},
}};

// An OID unknown to OpenSSL maps to NID_undef, which is not in the table, so it gives nothing just
// like a known type without a keyword.
std::optional<std::string_view> keywordOf(const ASN1_OBJECT* type) {
    const int nid = OBJ_obj2nid(type);
    for (const auto& keyword : keywords) {
        if (keyword.nid == nid) {
            return keyword.name;
        }
    }
    return std::nullopt;
}

// The last argument 1 asks for digits even where OpenSSL knows a name for the type. The return
// value is the full text length, which may exceed the buffer, so the copy is capped at the 127
// characters that fit before the terminator.
std::string dottedOid(const ASN1_OBJECT* type) {
    std::array<char, 128> buffer{};
    const int length = OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), type, 1);
    return length > 0 ? std::string(buffer.data(), std::min<std::size_t>(length, buffer.size() - 1)) : "";
}

bool isStringKind(int type) {
    switch (type) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_T61STRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_VISIBLESTRING:
            return true;
        default:
            return false;
    }
}

// Wraps the value in an ASN1_TYPE so that the encoding includes its own tag and length: a
// PrintableString "AB" gives "#13024142". `ASN1_TYPE_set1` copies the value, so freeing the
// wrapper leaves the caller's string alone. If allocation or encoding fails, the result is a bare
// "#".
std::string hexOfEncoding(const ASN1_STRING* value) {
    ASN1_TYPE* any = ASN1_TYPE_new();
    std::string out = "#";
    if (any != nullptr && ASN1_TYPE_set1(any, ASN1_STRING_type(value), value) == 1) {
        unsigned char* der = nullptr;
        // With `der` null on entry, OpenSSL allocates the output buffer, which has to be released
        // with OPENSSL_free.
        const int length = i2d_ASN1_TYPE(any, &der);
        if (length > 0) {
            out += util::toHex(std::string_view(reinterpret_cast<const char*>(der), length));
        }
        OPENSSL_free(der);
    }
    ASN1_TYPE_free(any);
    util::clearOpenSslErrors();
    return out;
}

// Works on UTF-8 bytes, not code points, so U+0085 becomes "\C2\85". The four-character buffer
// holds the backslash, two digits and the terminator.
void appendHexEscape(std::string& out, std::string_view bytes) {
    for (const unsigned char byte : bytes) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "\\%02X", byte);
        out += escaped;
    }
}

std::string escaped(std::string_view text) {
    std::string out;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        const char32_t c = util::nextCodePoint(text, offset);
        const std::string_view bytes = text.substr(start, offset - start);
        const bool first = start == 0;
        const bool last = offset == text.size();
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            appendHexEscape(out, bytes);
        } else if (std::string_view(",+\"\\<>;").find(static_cast<char>(c)) != std::string_view::npos &&
                   c < 0x80) {
            // The search above looks at the low byte alone, where U+012C would match a comma; the
            // test for c < 0x80 keeps such characters out of this branch.
            out += '\\';
            out += static_cast<char>(c);
        } else if ((first && (c == '#' || c == ' ')) || (last && c == ' ')) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out.append(bytes);
        }
    }
    return out;
}

// Text is given only for a type with a keyword and a value of a string kind; a dotted OID goes
// with the hex form even if its value is a plain string. A length of zero counts as success, so an
// empty value prints as nothing after "=", while a failed conversion falls through to hex.
std::string valueText(const ASN1_STRING* value, bool byKeyword) {
    if (byKeyword && isStringKind(ASN1_STRING_type(value))) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length >= 0) {
            std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
            OPENSSL_free(utf8);
            if (util::isValidUtf8(text)) {
                return escaped(text);
            }
        }
        util::clearOpenSslErrors();
    }
    return hexOfEncoding(value);
}

// Hands back the caller's own reference, so the check can stand inline in front of `x509()`.
const Certificate& required(const Certificate& certificate) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    return certificate;
}

}  // namespace

std::string CertificateFields::rfc2253(const X509_NAME* name) {
    if (name == nullptr) {
        return {};
    }
    // Entries in encoded order, grouped by their RDN; the RDNs are printed last
    // first, the values inside one RDN in their own order.
    std::vector<std::vector<const X509_NAME_ENTRY*>> rdns;
    // OpenSSL gives the entries of one RDN the same set number, so a change of number starts a new
    // group. Entries C, O, CN, UID with sets 0, 1, 2, 2 form three groups and print as CN+UID,
    // then O, then C.
    int currentSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (rdns.empty() || X509_NAME_ENTRY_set(entry) != currentSet) {
            rdns.emplace_back();
            currentSet = X509_NAME_ENTRY_set(entry);
        }
        // The entry pointers belong to `name` and are only borrowed for this call.
        rdns.back().push_back(entry);
    }
    std::string out;
    for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
        if (rdn != rdns.rbegin()) {
            out += ',';
        }
        for (std::size_t j = 0; j < rdn->size(); ++j) {
            if (j > 0) {
                out += '+';
            }
            const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object((*rdn)[j]);
            const auto keyword = keywordOf(type);
            out += keyword ? std::string(*keyword) : dottedOid(type);
            out += '=';
            out += valueText(X509_NAME_ENTRY_get_data((*rdn)[j]), keyword.has_value());
        }
    }
    return out;
}

std::string CertificateFields::subject(const Certificate& certificate) {
    return rfc2253(X509_get_subject_name(required(certificate).x509()));
}

std::string CertificateFields::issuer(const Certificate& certificate) {
    return rfc2253(X509_get_issuer_name(required(certificate).x509()));
}

util::Instant CertificateFields::notBefore(const Certificate& certificate) {
    return instant(X509_get0_notBefore(required(certificate).x509()));
}

util::Instant CertificateFields::notAfter(const Certificate& certificate) {
    return instant(X509_get0_notAfter(required(certificate).x509()));
}

util::Instant CertificateFields::instant(const ASN1_TIME* time) {
    std::tm parts{};
    // The null test has to come first, because `ASN1_TIME_to_tm` takes a null time to mean the
    // current time and would succeed.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        util::clearOpenSslErrors();
        throw util::ArgumentError("Certificate validity time is invalid");
    }
    // The parts are in UTC, so `timegm` is needed; `mktime` would read them in the local time
    // zone. One day after the epoch gives 86400.
    return util::Instant::ofEpochSecond(static_cast<std::int64_t>(::timegm(&parts)));
}

bool CertificateFields::isCa(const Certificate& certificate) {
    // The flags are computed from the extensions on first use; a certificate
    // whose extensions do not decode gets EXFLAG_INVALID and no CA flag.
    const std::uint32_t flags = X509_get_extension_flags(required(certificate).x509());
    // A certificate without basic constraints, such as a version 1 root, gives false. The invalid
    // flag overrides the other two, so a CA flag set before another extension failed to decode
    // does not count.
    return (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) != 0 && (flags & EXFLAG_INVALID) == 0;
}

}  // namespace keldrow::cert::x509
