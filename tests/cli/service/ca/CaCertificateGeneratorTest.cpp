/*
 * Generates self-signed Roots and examines the result at three levels: the text printed by the
 * openssl command, the X.509 structures read through the library, and raw bytes where the exact
 * encoding matters. Fixed times and a scripted random source make validity and serial numbers
 * predictable, while keys stay random and are only compared with each other. The validity
 * calculation is tested apart from generation, because fractions of a second survive in the first
 * and are dropped in the second.
 */
#include "cli/service/ca/CaCertificateGenerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateText.h"
#include "cert/x509/PemCodec.h"
#include "cli/service/ca/CaTestSupport.h"
#include "support/Command.h"
#include "support/FakeRandomSource.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::service::ca {
namespace {

using cert::api::contract::CertificateKeyAlgorithm;
using cert::api::identity::KeldrowCertificateIdentity;
using testing::failureChain;
using ::testing::HasSubstr;
using testing::openssl;
using util::Instant;

const Instant notBefore = Instant::parse("2026-12-26T15:29:00Z");
const Instant notAfter = Instant::parse("2036-12-26T15:30:00Z");

// The last argument forces the dotted number even for extensions the library knows by name, so
// standard and private ones can be compared the same way.
std::string oidOf(X509_EXTENSION* extension) {
    char text[128];
    OBJ_obj2txt(text, sizeof text, X509_EXTENSION_get_object(extension), 1);
    return text;
}

// Copies by length and not as a C string, because an encoded value may contain zero bytes.
std::string valueOf(X509_EXTENSION* extension) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// Runs the same assertions for each algorithm; only the key description and the signature name
// differ between rows. Both RSA sizes are signed with SHA-256, while the P-384 key uses SHA-384.
TEST(CaCertificateGeneratorTest, RootsOfEveryAlgorithmHaveExactlyTheProfile) {
    const CaCertificateGenerator generator(KeldrowCertificateIdentity::productUuidText);
    const std::string identityOid = KeldrowCertificateIdentity::product().oid();
    struct Case {
        CertificateKeyAlgorithm algorithm;
        std::string keyText;
        std::string signature;
    };
    const std::vector<Case> cases = {
        {CertificateKeyAlgorithm::ECDSA_P256, "ASN1 OID: prime256v1", "ecdsa-with-SHA256"},
        {CertificateKeyAlgorithm::ECDSA_P384, "ASN1 OID: secp384r1", "ecdsa-with-SHA384"},
        {CertificateKeyAlgorithm::RSA_3072, "Public-Key: (3072 bit)", "sha256WithRSAEncryption"},
        {CertificateKeyAlgorithm::RSA_4096, "Public-Key: (4096 bit)", "sha256WithRSAEncryption"},
    };
    testing::TempDirectory dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm.toString());
        const auto generated = generator.generateRoot("team-root", c.algorithm, notBefore, notAfter);
        const cert::x509::Certificate& certificate = generated.certificate;
        // Fatal, because the next line hands the key to the library.
        ASSERT_TRUE(generated.keyPair.hasPrivateKey());
        // The function can also return a negative number on error, which would count as true, so
        // the result is compared with 1.
        EXPECT_EQ(EVP_PKEY_eq(generated.keyPair.get(), certificate.publicKey().get()), 1);

        // The algorithm code in the name gives each row its own file in the shared directory.
        const auto pem = dir / (std::string(c.algorithm.code()) + ".pem");
        testing::writeFile(pem, cert::x509::PemCodec::toPem(certificate));
        const std::string text = openssl({"x509", "-in", pem.string(), "-noout", "-text"});
        EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
        EXPECT_THAT(text, HasSubstr("Signature Algorithm: " + c.signature));
        EXPECT_THAT(text, HasSubstr(c.keyText));
        // The closing newline is part of the check: nothing may follow the common name. Issuer and
        // subject are the same, as a self-signed Root needs.
        EXPECT_THAT(text, HasSubstr("Issuer: CN = team-root\n"));
        EXPECT_THAT(text, HasSubstr("Subject: CN = team-root\n"));
        EXPECT_THAT(text, HasSubstr("Not Before: Dec 26 15:29:00 2026 GMT"));
        EXPECT_THAT(text, HasSubstr("Not After : Dec 26 15:30:00 2036 GMT"));
        // The line must end right after CA:TRUE; a path length limit would be printed behind it
        // and break the match.
        EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE\n"));
        EXPECT_THAT(text,
                    HasSubstr("X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign\n"));
        // The identity extension appears under its bare number, and no "critical" follows the
        // colon.
        EXPECT_THAT(text, HasSubstr(identityOid + ": \n"));
        EXPECT_THAT(openssl({"verify", "-CAfile", pem.string(), pem.string()}), HasSubstr(": OK"));

        // Exactly three extensions in this order, only the identity one not critical.
        X509* x509 = certificate.x509();
        // Fatal, so that the lookups by position below never work on an extension that is not
        // there.
        ASSERT_EQ(X509_get_ext_count(x509), 3);
        EXPECT_EQ(oidOf(X509_get_ext(x509, 0)), "2.5.29.19");
        EXPECT_EQ(oidOf(X509_get_ext(x509, 1)), "2.5.29.15");
        EXPECT_EQ(oidOf(X509_get_ext(x509, 2)), identityOid);
        EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x509, 0)), 1);
        EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x509, 1)), 1);
        EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x509, 2)), 0);
        // The printed text above would look the same for some other encodings of the same meaning;
        // comparing the raw value here and for the next extension fixes the exact bytes.
        EXPECT_EQ(valueOf(X509_get_ext(x509, 0)), std::string("\x30\x03\x01\x01\xff", 5));
        EXPECT_EQ(valueOf(X509_get_ext(x509, 1)), std::string("\x03\x02\x01\x06", 4));
        EXPECT_TRUE(cert::x509::CertificateCodec::isKeldrow(certificate));
        // The common name is a UTF8String.
        const X509_NAME_ENTRY* cn = X509_NAME_get_entry(X509_get_subject_name(x509), 0);
        EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)), V_ASN1_UTF8STRING);
        // The name consists of the common name alone, so no organization or country may be added
        // unnoticed.
        EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x509)), 1);
    }
}

TEST(CaCertificateGeneratorTest, SerialsAreRandomNonNegativeAndDrawnFromTheSource) {
    // Top bit set: the DER integer needs a leading zero byte to stay positive.
    const testing::FakeRandomSource high(
        {0xf0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f});
    const auto generated =
        CaCertificateGenerator(KeldrowCertificateIdentity::productUuidText, high)
            .generateRoot("serial-high", CertificateKeyAlgorithm::ECDSA_P256, notBefore, notAfter);
    // All sixteen drawn bytes appear in order, preceded by 00, which makes seventeen bytes or 34
    // hex digits.
    EXPECT_EQ(cert::x509::CertificateText::serialHex(generated.certificate),
              "00f00102030405060708090a0b0c0d0e0f");
    // Exactly the serial's sixteen bytes were taken, so key generation does not draw from this
    // source.
    EXPECT_EQ(high.drawn(), 16u);

    // Leading zero bytes give a shorter number, used as drawn.
    const testing::FakeRandomSource low(std::vector<std::uint8_t>(15, 0x00));
    const auto shorter =
        CaCertificateGenerator(KeldrowCertificateIdentity::productUuidText, low)
            .generateRoot("serial-low", CertificateKeyAlgorithm::ECDSA_P256, notBefore, notAfter);
    EXPECT_EQ(cert::x509::CertificateText::serialHex(shorter.certificate), "0f");

    // No source is passed here, so the default one is used, and two Roots with the same name and
    // times must still differ in serial and key.
    const CaCertificateGenerator generator(KeldrowCertificateIdentity::productUuidText);
    const auto first =
        generator.generateRoot("twice", CertificateKeyAlgorithm::ECDSA_P256, notBefore, notAfter);
    const auto second =
        generator.generateRoot("twice", CertificateKeyAlgorithm::ECDSA_P256, notBefore, notAfter);
    EXPECT_NE(cert::x509::CertificateText::serialHex(first.certificate),
              cert::x509::CertificateText::serialHex(second.certificate));
    // Compared with exactly 0, meaning different keys, so that an error result does not pass as a
    // difference.
    EXPECT_EQ(EVP_PKEY_eq(first.keyPair.get(), second.keyPair.get()), 0);
    EXPECT_FALSE(first == second);
    EXPECT_TRUE(first == first);
}

// X.509 requires UTCTime, with a two-digit year, through 2049 and GeneralizedTime, with four
// digits, from 2050. The first two rows sit on either side of that border. Fractions are cut and
// not rounded: 23:59:59.999 at the end of 2049 stays 491231235959Z, where rounding up would move
// it into 2050 and change the type as well.
TEST(CaCertificateGeneratorTest, ValidityIsEncodedByYearAtWholeSeconds) {
    const CaCertificateGenerator generator(KeldrowCertificateIdentity::productUuidText);
    struct Case {
        Instant notAfter;
        int type;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {Instant::parse("2049-12-31T23:59:59.999Z"), V_ASN1_UTCTIME, "491231235959Z"},
             {Instant::parse("2050-01-01T00:00:00Z"), V_ASN1_GENERALIZEDTIME, "20500101000000Z"},
             {Instant::parse("2036-02-29T12:00:00.5Z"), V_ASN1_UTCTIME, "360229120000Z"},
             {Instant::parse("9999-12-31T23:59:59Z"), V_ASN1_GENERALIZEDTIME, "99991231235959Z"},
         }) {
        SCOPED_TRACE(c.text);
        // The extra 700 nanoseconds must disappear too, as the start is compared below with the
        // plain whole second.
        const auto generated = generator.generateRoot("valid-ca", CertificateKeyAlgorithm::ECDSA_P256,
                                                      notBefore.plusNanos(700), c.notAfter);
        // The pointer belongs to the certificate and is valid only while `generated` lives, here
        // until the end of the loop pass.
        const ASN1_TIME* end = X509_get0_notAfter(generated.certificate.x509());
        EXPECT_EQ(ASN1_STRING_type(end), c.type);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(end)),
                              static_cast<std::size_t>(ASN1_STRING_length(end))),
                  c.text);
        const ASN1_TIME* start = X509_get0_notBefore(generated.certificate.x509());
        EXPECT_EQ(ASN1_TIME_cmp_time_t(start, static_cast<time_t>(notBefore.epochSecond())), 0);
    }
}

// The start is one minute before now, but the ten years are counted from now. For
// 2030-01-01T00:00:10Z the start falls in 2029, yet the end is 2040-01-01T00:00:10Z; counting from
// the start would give 2039. From 29 February 2028 the end becomes 28 February 2038, since that
// year has no 29th, and the .250 fraction is kept.
TEST(CaCertificateGeneratorTest, RootValidityEndsTenCalendarYearsLater) {
    struct Case {
        std::string now;
        std::string notBefore;
        std::string notAfter;
    };
    for (const Case& c : std::vector<Case>{
             {"2026-12-26T15:30:00Z", "2026-12-26T15:29:00Z", "2036-12-26T15:30:00Z"},
             {"2028-02-29T10:00:30.250Z", "2028-02-29T09:59:30.250Z", "2038-02-28T10:00:30.250Z"},
             {"2032-02-29T00:00:30Z", "2032-02-28T23:59:30Z", "2042-02-28T00:00:30Z"},
             {"2030-01-01T00:00:10Z", "2029-12-31T23:59:10Z", "2040-01-01T00:00:10Z"},
         }) {
        SCOPED_TRACE(c.now);
        const auto validity = CaCertificateGenerator::rootValidity(Instant::parse(c.now));
        EXPECT_EQ(validity.notBefore, Instant::parse(c.notBefore));
        EXPECT_EQ(validity.notAfter, Instant::parse(c.notAfter));
    }
    // When the target year is a leap year the 29th is kept, so the day is shortened only where it
    // does not exist.
    EXPECT_EQ(CaCertificateGenerator::plusCalendarYears(Instant::parse("2024-02-29T08:00:00Z"), 4),
              Instant::parse("2028-02-29T08:00:00Z"));
}

TEST(CaCertificateGeneratorTest, FailuresAreWrappedAndABadIdentityRefusesTheGenerator) {
    // Exactly two elements mean one error with no cause beneath it. The constructor itself throws,
    // so a generator with another identity can never be used.
    EXPECT_THAT(
        failureChain([] { CaCertificateGenerator generator("00000000-0000-0000-0000-000000000000"); }),
        ::testing::ElementsAre("argument",
                               "Keldrow certificate identity UUID must match the pinned canonical value"));
    const CaCertificateGenerator generator(KeldrowCertificateIdentity::productUuidText);
    for (const auto& [name, call] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"year beyond 9999",
              [&] {
                  // GeneralizedTime has room for a four-digit year only, which makes 9999 the last
                  // one that can be encoded.
                  generator.generateRoot("far-away", CertificateKeyAlgorithm::ECDSA_P256, notBefore,
                                         Instant::parse("+10000-01-01T00:00:00Z"));
              }},
             {"name not UTF-8",
              [&] {
                  // The byte ff cannot occur in UTF-8, so the name cannot be stored as a
                  // UTF8String.
                  generator.generateRoot("bad\xff", CertificateKeyAlgorithm::ECDSA_P256, notBefore, notAfter);
              }},
         }) {
        SCOPED_TRACE(name);
        const std::vector<std::string> chain = failureChain(call);
        // At least three elements show that a cause is attached under the wrapper. Its wording is
        // left open, and the check is fatal because the entries are then read by index.
        ASSERT_GE(chain.size(), 3u);
        EXPECT_EQ(chain[0], "state");
        EXPECT_EQ(chain[1], "Unable to generate root certificate authority material");
    }
}

}  // namespace
}  // namespace keldrow::cli::service::ca
