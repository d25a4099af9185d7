/*
 * Writes distinguished names in RFC 2253 form and serial numbers as hex. `rfc2253` walks a name's
 * entries from the back, one RDN at a time, and `attribute` joins each type to its value, as
 * escaped text if `stringValue` can decode it and as hex of the DER otherwise. The string kinds
 * are decoded here byte by byte, with U+FFFD in place of malformed characters, so a damaged string
 * still shows as text. The methods that take a certificate throw NullArgumentError for an empty
 * one before using its OpenSSL pointer.
 */
#include "cert/x509/CertificateText.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <array>
#include <optional>
#include <string_view>

#include "util/Errors.h"
#include "util/OpenSsl.h"
#include "util/Text.h"

namespace keldrow::cert::x509 {

namespace {

struct Keyword {
    int nid;
    std::string_view keyword;
};

// The attribute keywords that RFC 2253 itself defines (DC and UID from RFC
// 2247 and 1274, which it names); everything else is written by OID.
constexpr std::array<Keyword, 9> keywords = {{
    {NID_commonName, "CN"},
    {NID_countryName, "C"},
    {NID_localityName, "L"},
    {NID_stateOrProvinceName, "ST"},
    {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"},
    {NID_streetAddress, "STREET"},
    {NID_domainComponent, "DC"},
    {NID_userId, "UID"},
}};

// An empty view means that the type has no keyword; no table entry is empty, so `attribute` can
// test for that alone.
std::string_view keywordOf(int nid) {
    for (const Keyword& entry : keywords) {
        if (entry.nid == nid) {
            return entry.keyword;
        }
    }
    return {};
}

std::string dottedOid(const ASN1_OBJECT* object) {
    const int length = OBJ_obj2txt(nullptr, 0, object, 1);
    if (length <= 0) {
        util::clearOpenSslErrors();
        return "0";
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    OBJ_obj2txt(text.data(), length + 1, object, 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The view points into the value and lasts no longer than it does. Its size comes from ASN.1, so
// zero bytes inside the value are kept.
std::string_view bytesOf(const ASN1_STRING* value) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
            static_cast<std::size_t>(ASN1_STRING_length(value))};
}

// "#" and the hex of the value's whole DER encoding (tag, length, content).
std::string hexForm(const ASN1_STRING* value) {
    // The wrapper lives on the stack and borrows the value, so it must not go to `ASN1_TYPE_free`,
    // which would free the caller's string. The const_cast only satisfies the field's type;
    // encoding reads the value.
    ASN1_TYPE wrapper{};
    wrapper.type = ASN1_STRING_type(value);
    wrapper.value.asn1_string = const_cast<ASN1_STRING*>(value);
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_TYPE(&wrapper, &der);
    // Takes over the buffer that OpenSSL allocated before the length is tested, so that both
    // returns release it.
    const util::OpenSslBuffer<unsigned char> owned(der);
    if (length <= 0) {
        util::clearOpenSslErrors();
        return "#";
    }
    return "#" + util::toHex(
                     std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
}

// The value's characters as UTF-8, or nothing when it is not a directory string.
std::optional<std::string> stringValue(const ASN1_STRING* value) {
    const std::string_view bytes = bytesOf(value);
    std::string out;
    switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_GENERALSTRING:
            // Malformed UTF-8 shows as U+FFFD rather than raw bytes.
            for (std::size_t at = 0; at < bytes.size();) {
                // `nextCodePoint` advances `at` itself, which is why the loop header has no step.
                util::appendUtf8(out, util::nextCodePoint(bytes, at));
            }
            return out;
        case V_ASN1_T61STRING:
            // Commonly Latin-1 in practice; well-formed UTF-8 is taken as such.
            if (util::isValidUtf8(bytes)) {
                return std::string(bytes);
            }
            // A Latin-1 byte is its own code point, so 0xE9 becomes U+00E9. The cast to unsigned
            // char matters where char is signed: without it, bytes from 0x80 up would turn
            // negative and widen to huge code points.
            for (const char c : bytes) {
                util::appendUtf8(out, static_cast<unsigned char>(c));
            }
            return out;
        case V_ASN1_BMPSTRING:
            // Units are two bytes, high byte first. The bound asks for a whole unit, so an odd
            // last byte is dropped.
            for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
                char32_t unit =
                    (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
                // Joins a surrogate pair if a second unit follows: D83D DE00 gives 0x10000 + (0x3D
                // << 10) + 0x200 = U+1F600. The extra step of 2 then skips the low half, which the
                // loop would otherwise read as a character of its own.
                if (unit >= 0xD800 && unit <= 0xDBFF && at + 3 < bytes.size()) {
                    const char32_t low = (static_cast<unsigned char>(bytes[at + 2]) << 8) |
                                         static_cast<unsigned char>(bytes[at + 3]);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        at += 2;
                    }
                }
                // A surrogate still in `unit` here had no partner and has no UTF-8 form, so U+FFFD
                // replaces it; a joined pair lies above this range.
                util::appendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
            }
            return out;
        default:
            // Other kinds, among them UniversalString and VisibleString, are left for `attribute`
            // to show as hex.
            return std::nullopt;
    }
}

std::string escaped(const std::string& value) {
    constexpr std::string_view specials = ",=+<>#;\"\\";
    std::size_t lead = 0;
    while (lead < value.size() && (value[lead] == ' ' || value[lead] == '\r')) {
        ++lead;
    }
    std::size_t trail = value.size();
    // Stopping at `lead` keeps the two runs apart; in a value of nothing but spaces, the leading
    // run covers all of it.
    while (trail > lead && (value[trail - 1] == ' ' || value[trail - 1] == '\r')) {
        --trail;
    }
    std::string out;
    out.reserve(value.size() + 8);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // NUL is written as a hex pair, since a backslash followed by the raw byte would still put
        // a NUL in the text.
        if (c == '\0') {
            out += "\\00";
            continue;
        }
        if (i < lead || i >= trail || specials.find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string attribute(const X509_NAME_ENTRY* entry) {
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const std::string_view keyword = keywordOf(OBJ_obj2nid(object));
    if (!keyword.empty()) {
        if (const std::optional<std::string> text = stringValue(value)) {
            return std::string(keyword) + "=" + escaped(*text);
        }
        return std::string(keyword) + "=" + hexForm(value);
    }
    return dottedOid(object) + "=" + hexForm(value);
}

}  // namespace

std::string CertificateText::rfc2253(const X509_NAME* name) {
    if (name == nullptr) {
        return "";
    }
    std::string out;
    const int count = X509_NAME_entry_count(name);
    // Entries come first to last; the text lists the RDNs last to first while
    // keeping the order of the values inside one RDN.
    int index = count - 1;
    while (index >= 0) {
        const int set = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, index));
        // Moves back to the first entry of the RDN that ends at `index`. With sets 0, 1, 1 the
        // first round prints entries 1 and 2 joined by "+", and the second prints entry 0 after a
        // comma. An empty name starts at index -1 and gives "".
        int first = index;
        while (first > 0 && X509_NAME_ENTRY_set(X509_NAME_get_entry(name, first - 1)) == set) {
            --first;
        }
        if (!out.empty()) {
            out += ',';
        }
        for (int member = first; member <= index; ++member) {
            if (member > first) {
                out += '+';
            }
            out += attribute(X509_NAME_get_entry(name, member));
        }
        index = first - 1;
    }
    return out;
}

std::string CertificateText::subjectDn(const Certificate& certificate) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    return rfc2253(X509_get_subject_name(certificate.x509()));
}

std::string CertificateText::issuerDn(const Certificate& certificate) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    return rfc2253(X509_get_issuer_name(certificate.x509()));
}

// Returns the content bytes of the DER integer, so a sign byte stays in the text: serial 128
// encodes as 02 02 00 80 and gives "0080".
std::string CertificateText::serialHex(const Certificate& certificate) {
    if (certificate.empty()) {
        throw util::NullArgumentError("certificate");
    }
    // i2d gives the minimal two's complement content after the tag and length.
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate.x509()), &der);
    const util::OpenSslBuffer<unsigned char> owned(der);
    // Covers OpenSSL's negative or zero failure results and also ensures that the length byte read
    // below exists.
    if (length < 2) {
        throw util::OpenSslError("Unable to encode the certificate serial number");
    }
    const std::string_view encoded(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    const auto lengthByte = static_cast<unsigned char>(encoded[1]);
    // Below 0x80 the second byte is the length itself and the header is two bytes. Otherwise its
    // low seven bits count the length bytes that follow: 02 81 80 starts 128 bytes of content
    // after a header of 3.
    const std::size_t header = lengthByte < 0x80 ? 2 : 2 + (lengthByte & 0x7f);
    return util::toHex(encoded.substr(header));
}

}  // namespace keldrow::cert::x509
