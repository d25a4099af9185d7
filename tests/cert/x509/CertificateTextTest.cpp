/*
 * Pins the exact text CertificateText produces for names and serial numbers. Names are built
 * attribute by attribute with a chosen ASN.1 string type, so rfc2253 can be tested without a
 * certificate and with encodings that are rare in practice. Serial numbers and the two DN methods
 * are tested on signed certificates, because those methods take a Certificate.
 */
#include "cert/x509/CertificateText.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <vector>

#include "support/TestCertificates.h"
#include "util/OpenSsl.h"

namespace keldrow::cert::x509 {
namespace {

using NamePtr = std::unique_ptr<X509_NAME, util::OpenSslDeleter<X509_NAME_free>>;

// With MBSTRING_UTF8, OpenSSL reads the bytes as UTF-8 and picks a string type itself. With a
// V_ASN1 type it stores them as they are under that tag, which the rows on decoding and DER hex
// depend on.
struct Attribute {
    std::string field;  // short name or dotted OID
    int type;           // an ASN.1 string type, or MBSTRING_UTF8
    std::string bytes;
    int set = 0;  // -1 joins the previous RDN
};

NamePtr nameOf(const std::vector<Attribute>& attributes) {
    NamePtr name(X509_NAME_new());
    for (const Attribute& a : attributes) {
        // The 0 lets OpenSSL accept names as well as dotted OIDs. The entry gets its own copy of
        // the object, so this one may go at the end of each round.
        const util::Asn1ObjectPtr object(OBJ_txt2obj(a.field.c_str(), 0));
        EXPECT_TRUE(object) << a.field;
        // An explicit size keeps NUL bytes inside the value. A failed attribute is reported by its
        // field, and the loop goes on.
        EXPECT_EQ(X509_NAME_add_entry_by_OBJ(name.get(), object.get(), a.type,
                                             reinterpret_cast<const unsigned char*>(a.bytes.data()),
                                             static_cast<int>(a.bytes.size()), -1, a.set),
                  1)
            << a.field;
    }
    return name;
}

TEST(CertificateTextTest, Rfc2253NamesAsThePlatformFormWritesThem) {
    struct Case {
        std::string name;
        std::vector<Attribute> attributes;
        std::string expected;
    };
    // Hex values show tag, length and content: 0c 04 426f7373 is the UTF8String "Boss". In the
    // BMPString, d83c df32 is a surrogate pair for U+1F332, which becomes the four bytes F0 9F 8C
    // B2, and the T61 byte E9 becomes C3 A9. CN has a keyword, yet as a UniversalString its value
    // still comes out as hex, 1c 04 00000061. Both leading spaces are escaped, not just the first,
    // and so are = and # inside a value.
    const std::vector<Case> cases = {
        {"one common name", {{"CN", MBSTRING_UTF8, "Root One"}}, "CN=Root One"},
        {"RDNs from last to first",
         {{"C", MBSTRING_UTF8, "DE"},
          {"ST", MBSTRING_UTF8, "Bavaria"},
          {"L", MBSTRING_UTF8, "Munich"},
          {"street", MBSTRING_UTF8, "Main St 1"},
          {"O", MBSTRING_UTF8, "Acme"},
          {"OU", MBSTRING_UTF8, "Ops"},
          {"DC", V_ASN1_IA5STRING, "example"},
          {"UID", MBSTRING_UTF8, "jdoe"},
          {"CN", MBSTRING_UTF8, "x"}},
         "CN=x,UID=jdoe,DC=example,OU=Ops,O=Acme,STREET=Main St 1,L=Munich,ST=Bavaria,C=DE"},
        {"characters beyond ASCII stay UTF-8",
         {{"CN", MBSTRING_UTF8, "M\xC3\xBCller \xE2\x82\xAC"}},
         "CN=M\xC3\xBCller \xE2\x82\xAC"},
        {"attributes without keyword by OID and DER hex",
         {{"emailAddress", V_ASN1_IA5STRING, "a@b.c"},
          {"serialNumber", V_ASN1_PRINTABLESTRING, "123"},
          {"title", V_ASN1_UTF8STRING, "Boss"}},
         "2.5.4.12=#0c04426f7373,2.5.4.5=#1303313233,1.2.840.113549.1.9.1=#16056140622e63"},
        {"special characters escaped",
         {{"CN", MBSTRING_UTF8, "a,b+c=d<e>f#g;h\"i\\j"}},
         "CN=a\\,b\\+c\\=d\\<e\\>f\\#g\\;h\\\"i\\\\j"},
        {"spaces at either end escaped, inner ones not",
         {{"O", MBSTRING_UTF8, "  two  words "}},
         "O=\\ \\ two  words\\ "},
        {"NUL written as hex", {{"CN", V_ASN1_UTF8STRING, std::string("a\0b", 3)}}, "CN=a\\00b"},
        {"multi-valued RDN keeps its order",
         {{"O", MBSTRING_UTF8, "Acme"}, {"CN", MBSTRING_UTF8, "a"}, {"UID", MBSTRING_UTF8, "b", -1}},
         "CN=a+UID=b,O=Acme"},
        {"BMPString decoded",
         {{"CN", V_ASN1_BMPSTRING, std::string("\0a\0\xfc\xd8\x3c\xdf\x32", 8)}},
         "CN=a\xC3\xBC\xF0\x9F\x8C\xB2"},
        {"PrintableString and T61 Latin-1",
         {{"CN", V_ASN1_PRINTABLESTRING, "plain"}, {"O", V_ASN1_T61STRING, "Caf\xE9"}},
         "O=Caf\xC3\xA9,CN=plain"},
        {"keyword attribute of a non-string type as hex",
         {{"CN", V_ASN1_UNIVERSALSTRING, std::string("\0\0\0a", 4)}},
         "CN=#1c0400000061"},
        {"empty name", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NamePtr name = nameOf(c.attributes);
        EXPECT_EQ(CertificateText::rfc2253(name.get()), c.expected);
    }
    // A null name gives the same text as a name without entries.
    EXPECT_EQ(CertificateText::rfc2253(nullptr), "");
}

TEST(CertificateTextTest, SerialHexIsTheShortestTwosComplementEncoding) {
    const AsymmetricKey key = testing::p256Key();
    const auto withSerial = [&](const char* hex, bool negative) {
        const util::X509Ptr builder = testing::certificateBuilder(key, "serial");
        // BN_hex2bn allocates the number when the pointer is null, so it is freed below.
        BIGNUM* number = nullptr;
        BN_hex2bn(&number, hex);
        BN_set_negative(number, negative ? 1 : 0);
        // Writes into the serial the builder already owns, so no setter is needed. It has to
        // happen before signing, which encodes and covers the serial.
        BN_to_ASN1_INTEGER(number, X509_get_serialNumber(builder.get()));
        BN_free(number);
        return testing::sign(builder.get(), key);
    };
    struct Case {
        const char* hex;
        bool negative;
        std::string expected;
    };
    // The top bit of the first byte carries the sign. Positive 80 therefore needs a zero byte in
    // front, 0080, while 7F does not, and minus 80 fits in the single byte 80. Minus 1 is ff, and
    // zero still takes one byte. The two long serials show the same rule at 16 bytes: one starts
    // with AB and gains 00, the other starts with 01 and does not.
    for (const Case& c : std::vector<Case>{
             {"1", false, "01"},
             {"0", false, "00"},
             {"7F", false, "7f"},
             {"80", false, "0080"},
             {"ABCDEF0123456789ABCDEF0123456789", false, "00abcdef0123456789abcdef0123456789"},
             {"0123456789ABCDEF0123456789ABCDEF", false, "0123456789abcdef0123456789abcdef"},
             {"1", true, "ff"},
             {"80", true, "80"},
         }) {
        SCOPED_TRACE(c.hex);
        const Certificate certificate = withSerial(c.hex, c.negative);
        EXPECT_EQ(CertificateText::serialHex(certificate), c.expected);
    }
    const Certificate named = testing::makeCertificate("Names");
    // The test certificate names itself as issuer, so both methods must give the same text.
    EXPECT_EQ(CertificateText::subjectDn(named), "CN=Names");
    EXPECT_EQ(CertificateText::issuerDn(named), "CN=Names");
}

}  // namespace
}  // namespace keldrow::cert::x509
