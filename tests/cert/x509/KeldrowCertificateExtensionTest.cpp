/*
 * Checks the extension that marks a certificate as Keldrow's, from writing to recognition. The
 * openssl command confirms the encoding independently of the project's own reader. Hand-made
 * extension values then show how exact CertificateCodec::isKeldrow is, a PEM round trip shows that
 * the mark persists, and the last test covers the calls addTo must refuse.
 */
#include "cert/x509/KeldrowCertificateExtension.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cert/x509/CertificateCodec.h"
#include "support/Command.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"
#include "util/Errors.h"

namespace keldrow::cert::x509 {
namespace {

using api::identity::KeldrowCertificateIdentity;

const std::string productOid = KeldrowCertificateIdentity::product().oid();

Certificate stamped(const KeldrowCertificateIdentity& identity = KeldrowCertificateIdentity::product()) {
    const AsymmetricKey key = testing::p256Key();
    const util::X509Ptr builder = testing::certificateBuilder(key, "stamped");
    // The extension must be in place before signing, because the signature covers it.
    KeldrowCertificateExtension::addTo(builder.get(), identity);
    return testing::sign(builder.get(), key);
}

Certificate withRawExtension(std::string_view oid, std::string_view value, bool critical) {
    const AsymmetricKey key = testing::p256Key();
    const util::X509Ptr builder = testing::certificateBuilder(key, "raw");
    // The value goes in as given, with no tag or length added, so a case can spell out malformed
    // content.
    testing::addRawExtension(builder.get(), oid, value, critical);
    return testing::sign(builder.get(), key);
}

TEST(KeldrowCertificateExtensionTest, OpenSslSeesTheOidAndAUtf8StringNotCritical) {
    const testing::TempDirectory dir;
    testing::writeFile(dir / "stamped.pem", CertificateCodec::toPem(stamped()));
    // Lists the elements one per line in encoded order, so an extension's value follows its OID.
    const std::string parsed = testing::openssl({"asn1parse", "-in", (dir / "stamped.pem").string()});
    std::istringstream lines(parsed);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) {
        all.push_back(line);
    }
    // An OID without a registered name is printed in dotted form after a colon, which is what this
    // search relies on.
    auto oidLine = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.find(":" + productOid) != std::string::npos;
    });
    ASSERT_NE(oidLine, all.end()) << parsed;
    EXPECT_NE(oidLine->find("OBJECT"), std::string::npos);
    // Makes sure there is a next line before the checks below read it.
    ASSERT_NE(oidLine + 1, all.end());
    // A critical flag would stand between the OID and the value as a BOOLEAN.
    EXPECT_NE((oidLine + 1)->find("OCTET STRING"), std::string::npos) << *(oidLine + 1);
    // 0C is the UTF8String tag and 07 the length; the seven bytes after them spell Keldrow.
    EXPECT_NE((oidLine + 1)->find("[HEX DUMP]:0C074B656C64726F77"), std::string::npos) << *(oidLine + 1);

    // Inside the OCTET STRING, OpenSSL decodes one UTF8STRING "Keldrow".
    const std::string offset = oidLine[1].substr(0, oidLine[1].find(':'));
    // The offset is the number before the line's first colon. It is padded with blanks, which
    // std::stoi skips, so "  245" is passed on as 245. With -strparse, the command parses the
    // content of the element at that offset.
    const std::string inner = testing::openssl(
        {"asn1parse", "-in", (dir / "stamped.pem").string(), "-strparse", std::to_string(std::stoi(offset))});
    EXPECT_NE(inner.find("UTF8STRING        :Keldrow"), std::string::npos) << inner;
    // One line of output means one element, with nothing after it inside the OCTET STRING.
    EXPECT_EQ(std::count(inner.begin(), inner.end(), '\n'), 1) << inner;
}

TEST(KeldrowCertificateExtensionTest, IsKeldrowAcceptsOnlyTheExactValueUnderTheProductOid) {
    struct Case {
        std::string name;
        std::string oid;
        std::string value;
        bool critical;
        bool keldrow;
    };
    // A match needs the OID, the tag 0C, the length and the word all to be exact; the critical
    // flag makes no difference. The row with a trailing NUL gives its size, 2 + 7 + 1 = 10, or the
    // literal would end before that byte. A length of 9 claims two bytes more than the word has.
    // Adding "1" to the product OID makes a different OID that still starts with the same text, so
    // comparing by prefix would fail here.
    const std::vector<Case> cases = {
        {"the product value", productOid, "\x0c\x07Keldrow", false, true},
        {"flagged critical", productOid, "\x0c\x07Keldrow", true, true},
        {"lower case word", productOid, "\x0c\x07keldrow", false, false},
        {"upper case word", productOid, "\x0c\x07KELDROW", false, false},
        {"PrintableString", productOid, "\x13\x07Keldrow", false, false},
        {"IA5String", productOid, "\x16\x07Keldrow", false, false},
        {"bytes after the value", productOid, std::string("\x0c\x07Keldrow\x00", 10), false, false},
        {"a second value after it", productOid, "\x0c\x07Keldrow\x0c\x07Keldrow", false, false},
        {"a trailing blank", productOid, "\x0c\x08Keldrow ", false, false},
        {"the bare word", productOid, "Keldrow", false, false},
        {"a length past the end", productOid, "\x0c\x09Keldrow", false, false},
        {"nothing", productOid, "", false, false},
        {"another OID", "2.25.1", "\x0c\x07Keldrow", false, false},
        {"the configuration key's neighbour", productOid + "1", "\x0c\x07Keldrow", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CertificateCodec::isKeldrow(withRawExtension(c.oid, c.value, c.critical)), c.keldrow);
    }
    EXPECT_TRUE(CertificateCodec::isKeldrow(stamped()));
    EXPECT_FALSE(CertificateCodec::isKeldrow(testing::makeCertificate()));
    // A default-constructed certificate gives false and does not throw.
    EXPECT_FALSE(CertificateCodec::isKeldrow(Certificate()));
}

TEST(KeldrowCertificateExtensionTest, TheStampSurvivesPemAndFiles) {
    const testing::TempDirectory dir;
    const Certificate certificate = stamped();
    // Goes through a file and the path overload of read(), so writing, PEM decoding and
    // recognition are tested together.
    CertificateCodec::writePem(certificate, dir / "ca.pem");
    EXPECT_TRUE(CertificateCodec::isKeldrow(CertificateCodec::read(dir / "ca.pem")));
}

TEST(KeldrowCertificateExtensionTest, RefusesANullBuilderAndASecondStamp) {
    EXPECT_THROW(KeldrowCertificateExtension::addTo(nullptr, KeldrowCertificateIdentity::product()),
                 util::NullArgumentError);
    const AsymmetricKey key = testing::p256Key();
    const util::X509Ptr builder = testing::certificateBuilder(key, "twice");
    // The first stamp must succeed, so that the error below can only come from the repetition.
    KeldrowCertificateExtension::addTo(builder.get(), KeldrowCertificateIdentity::product());
    EXPECT_THROW(KeldrowCertificateExtension::addTo(builder.get(), KeldrowCertificateIdentity::product()),
                 util::StateError);
    // The refused call left the builder as it was. The count is 1 because the test builder brings
    // no extensions of its own.
    EXPECT_EQ(X509_get_ext_count(builder.get()), 1);
}

}  // namespace
}  // namespace keldrow::cert::x509
