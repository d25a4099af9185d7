/*
 * Checks that CertificateSummary::read, given raw DER, either returns what the full path through
 * CertificateCodec::read and CertificateSummary::of returns, or gives no value. Inputs come from
 * three sources: certificates signed by the support helpers, the same DER taken apart with
 * children() and rebuilt with tlv(), and the system's own bundle. expectSameAsFullRead() is the
 * shared comparison for accepted input. Damaged, truncated or surplus input has to end in an empty
 * optional.
 */
#include "cert/x509/CertificateSummary.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateFields.h"
#include "cert/x509/KeldrowCertificateExtension.h"
#include "support/TestCertificates.h"

namespace keldrow::cert::x509 {
namespace {

namespace support = keldrow::testing;

// DER pieces, for certificates no well-behaved encoder writes.
std::string tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    // Below 128 the length is a single byte. From there on, the first byte is 0x80 plus the number
    // of length bytes that follow.
    if (content.size() < 0x80) {
        out += static_cast<char>(content.size());
    } else {
        std::string length;
        // Puts the low byte in first and each higher one before it, which gives big-endian order
        // without leading zeros. A content of 602 bytes (0x025A) becomes 5A, then 02 5A, and the
        // header ends in 82 02 5A.
        for (std::size_t n = content.size(); n > 0; n >>= 8) {
            length.insert(length.begin(), static_cast<char>(n & 0xFF));
        }
        out += static_cast<char>(0x80 | length.size());
        out += length;
    }
    return out + content;
}

// The elements inside a constructed DER element (definite lengths only).
std::vector<std::string> children(const std::string& der) {
    // Returns the content length of the element at the given offset and sets contentAt to the
    // first byte after its header. For 30 82 01 2C at offset 0 that is 300 and 4. It relies on der
    // being complete, as the tag and length bytes are read without a bounds check.
    const auto header = [&](std::size_t at, std::size_t& contentAt) {
        std::size_t length = static_cast<unsigned char>(der[at + 1]);
        contentAt = at + 2;
        if (length & 0x80) {
            const std::size_t count = length & 0x7F;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) {
                length = length << 8 | static_cast<unsigned char>(der[contentAt++]);
            }
        }
        return length;
    };
    std::size_t at = 0;
    const std::size_t end = header(0, at) + at;
    std::vector<std::string> out;
    while (at < end) {
        std::size_t contentAt = 0;
        const std::size_t length = header(at, contentAt);
        // Each piece keeps its own tag and length, so callers can join pieces again unchanged or
        // pass one back to children().
        out.push_back(der.substr(at, contentAt + length - at));
        at = contentAt + length;
    }
    return out;
}

// The certificate with one field of its TBSCertificate (0 is the version)
// replaced; the signature no longer matches, which reading does not check.
std::string withTbsField(const std::string& der, std::size_t index, const std::string& field) {
    // A certificate has three parts: the TBSCertificate, the signature algorithm and the
    // signature. With the version at 0, the serial is field 1, the validity 4 and the public key
    // 6. These positions hold only when the version is encoded; a version 1 certificate leaves it
    // out and all later fields move down by one.
    std::vector<std::string> parts = children(der);
    std::vector<std::string> fields = children(parts[0]);
    fields[index] = field;
    std::string tbs;
    for (const auto& f : fields) {
        tbs += f;
    }
    // Both enclosing SEQUENCEs get fresh lengths, so the new field may be longer or shorter than
    // the old one.
    return tlv(0x30, tlv(0x30, tbs) + parts[1] + parts[2]);
}

// Swaps only the first byte of the TBSCertificate. Its length and content stay intact, so the tag
// is the single reason to decline.
std::string withTbsTag(const std::string& der, char tag) {
    const std::vector<std::string> parts = children(der);
    return tlv(0x30, tag + parts[0].substr(1) + parts[1] + parts[2]);
}

std::string withKeyAlgorithm(const std::string& der, const std::string& oid) {
    // Field 6 splits into the algorithm SEQUENCE and the BIT STRING with the key. The new
    // algorithm holds the OID alone, so the curve parameters of the old one are gone while the key
    // bits stay.
    const std::vector<std::string> key = children(children(children(der)[0])[6]);
    return withTbsField(der, 6, tlv(0x30, tlv(0x30, oid) + key[1]));
}

std::string derOf(const Certificate& certificate) {
    return std::string(certificate.der());
}

Certificate withName(const std::vector<std::pair<std::string, std::string>>& entries, bool multiValued) {
    const AsymmetricKey key = support::p256Key();
    const util::X509Ptr builder = support::certificateBuilder(key, "unused");
    X509_NAME* name = X509_NAME_new();
    // The first entry must open an RDN. After it, -1 puts each further entry into that same RDN,
    // and 0 gives each its own.
    int set = 0;
    for (const auto& [type, value] : entries) {
        X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, set);
        set = multiValued ? -1 : 0;
    }
    // The builder takes a copy of the name, so the local one still has to be freed.
    X509_set_subject_name(builder.get(), name);
    X509_NAME_free(name);
    return support::sign(builder.get(), key);
}

Certificate rsa() {
    const AsymmetricKey key = support::generateKey("RSA", "2048");
    return support::sign(support::certificateBuilder(key, "RSA").get(), key);
}

Certificate version1(const AsymmetricKey& key) {
    const util::X509Ptr builder = support::certificateBuilder(key, "Version One");
    // X509_VERSION_1 is the default value, which DER leaves out, so this TBSCertificate starts
    // with the serial.
    X509_set_version(builder.get(), X509_VERSION_1);
    return support::sign(builder.get(), key, "");  // Ed25519 takes no digest
}

Certificate stamped(std::string_view word) {
    const AsymmetricKey key = support::p256Key();
    const util::X509Ptr builder = support::certificateBuilder(key, "Stamped");
    // Both branches use the product's OID. Any other word is wrapped by hand as a UTF8String (tag
    // 0x0C) and is not critical, so the word is what tells the two certificates apart.
    if (word == KeldrowCertificateExtension::productWord) {
        KeldrowCertificateExtension::addTo(builder.get(),
                                           api::identity::KeldrowCertificateIdentity::product());
    } else {
        support::addRawExtension(builder.get(), api::identity::KeldrowCertificateIdentity::product().oid(),
                                 tlv(0x0C, std::string(word)), false);
    }
    return support::sign(builder.get(), key);
}

Certificate farFuture() {
    const AsymmetricKey key = support::p256Key();
    const util::X509Ptr builder = support::certificateBuilder(key, "Far Future");
    // X.509 writes dates from 2050 on as GeneralizedTime with a four-digit year, so this end date
    // brings in the second time format next to UTCTime.
    ASN1_TIME_set_string(X509_getm_notAfter(builder.get()), "20700101000000Z");
    return support::sign(builder.get(), key);
}

void expectSameAsFullRead(const std::string& der) {
    const std::optional<CertificateSummary> summary = CertificateSummary::read(der);
    // Returns from this helper before an empty optional is dereferenced. A declined certificate
    // therefore counts as a failure here, not as agreement.
    ASSERT_TRUE(summary.has_value());
    const CertificateSummary full = CertificateSummary::of(CertificateCodec::read(der, "test"));
    EXPECT_EQ(summary->subject, full.subject);
    EXPECT_EQ(summary->fingerprintSha256, full.fingerprintSha256);
    EXPECT_EQ(summary->notBefore, full.notBefore);
    EXPECT_EQ(summary->notAfter, full.notAfter);
    EXPECT_EQ(summary->keldrow, full.keldrow);
}

TEST(CertificateSummaryTest, ReadsWhatTheFullReaderReadsOrDeclines) {
    const std::string good = derOf(support::makeCertificate("Summary Test"));
    // Cuts off the outer header so the content can get a different one. The header takes four
    // bytes as 30 82 hh ll and three as 30 81 ll.
    const std::string body = good.substr(good[1] == '\x82' ? 4 : 3);
    // Declined says only that read() gives no value. It does not claim that the full reader would
    // fail on the same bytes.
    enum class Outcome { Same, Declined };
    struct Case {
        std::string name;
        std::string der;
        Outcome outcome;
    };
    // Strings with NUL bytes need an explicit size, or they would end at the first one. The
    // version field A0 03 02 01 02 loses two bytes and becomes A1 03 02 01 02, so only its tag
    // differs. The serial 02 02 00 01 is illegal because 01 needs no zero before it. The two
    // oversized OIDs have 602 and 502 content bytes and bracket the limit from both sides.
    const std::vector<Case> cases{
        {"P-256, version 3", good, Outcome::Same},
        {"RSA", derOf(rsa()), Outcome::Same},
        {"Ed25519, version 1 without extensions", derOf(version1(support::generateKey("ED25519", ""))),
         Outcome::Same},
        {"GeneralizedTime", derOf(farFuture()), Outcome::Same},
        {"multi-valued RDN with escapes",
         derOf(withName({{"O", "A, B"}, {"CN", "#x"}, {"1.2.3.4", "y"}}, true)), Outcome::Same},
        {"product marker", derOf(stamped(KeldrowCertificateExtension::productWord)), Outcome::Same},
        {"marker with another word", derOf(stamped("other")), Outcome::Same},
        {"unknown key algorithm", withKeyAlgorithm(good, tlv(0x06, "\x2b\x06\x01\x04\x01\x82\xe6\x37\x01")),
         Outcome::Same},
        // OpenSSL takes BER lengths: long form where short would do, and
        // indefinite ones.
        {"long-form outer length", "\x30\x84" + std::string("\0\0", 2) + good.substr(2, 2) + body,
         Outcome::Same},
        {"indefinite outer length", "\x30\x80" + body + std::string("\0\0", 2), Outcome::Same},
        {"empty", "", Outcome::Declined},
        {"trailing byte", good + "x", Outcome::Declined},
        {"two certificates", good + good, Outcome::Declined},
        {"PEM text", CertificateCodec::toPem(Certificate::fromDer(good), "\n"), Outcome::Declined},
        {"outer tag SET", "\x31" + good.substr(1), Outcome::Declined},
        {"TBS tag SET", withTbsTag(good, '\x31'), Outcome::Declined},
        {"version tagged [1]", withTbsField(good, 0, tlv(0xA1, children(children(good)[0])[0].substr(2))),
         Outcome::Declined},
        {"serial as OCTET STRING", withTbsField(good, 1, tlv(0x04, "\x01")), Outcome::Declined},
        {"serial with illegal padding", withTbsField(good, 1, tlv(0x02, std::string("\0\x01", 2))),
         Outcome::Declined},
        {"validity month 13",
         withTbsField(good, 4, tlv(0x30, tlv(0x17, "201301000000Z") + tlv(0x17, "300101000000Z"))),
         Outcome::Declined},
        // d2i_X509 refuses a key algorithm OID it cannot write out.
        {"key algorithm OID of 600 bytes",
         withKeyAlgorithm(good, tlv(0x06, "\x2a" + std::string(600, '\x81') + "\x01")), Outcome::Declined},
        {"key algorithm OID of 500 bytes",
         withKeyAlgorithm(good, tlv(0x06, "\x2a" + std::string(500, '\x81') + "\x01")), Outcome::Same},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.outcome == Outcome::Same) {
            expectSameAsFullRead(c.der);
        } else {
            EXPECT_FALSE(CertificateSummary::read(c.der).has_value());
        }
    }
    // The comparison above would also pass if both readers agreed on a wrong flag, so the flag
    // itself is pinned here for both words.
    EXPECT_TRUE(CertificateSummary::read(derOf(stamped(KeldrowCertificateExtension::productWord)))->keldrow);
    EXPECT_FALSE(CertificateSummary::read(derOf(stamped("other")))->keldrow);
}

TEST(CertificateSummaryTest, TheDeclinedInputsFailTheFullReadWhereTheyAreDamaged) {
    const std::string good = derOf(support::makeCertificate("Summary Test"));
    const std::string longOid = withKeyAlgorithm(good, tlv(0x06, "\x2a" + std::string(600, '\x81') + "\x01"));
    // The OID already stops the first step, the parse.
    EXPECT_THROW(CertificateCodec::read(longOid, "test"), util::ArgumentError);
    const std::string badTime =
        withTbsField(good, 4, tlv(0x30, tlv(0x17, "201301000000Z") + tlv(0x17, "300101000000Z")));
    // Here the expression covers both steps, reading and summarising, and the error may come from
    // either.
    EXPECT_THROW(CertificateSummary::of(CertificateCodec::read(badTime, "test")), util::ArgumentError);
}

TEST(CertificateSummaryTest, DeclinesEveryTruncation) {
    for (const Certificate& certificate :
         {support::makeCertificate("Truncated"), stamped(KeldrowCertificateExtension::productWord)}) {
        const std::string der = derOf(certificate);
        // Starts with the empty string and stops one byte short of the whole certificate. The
        // outer length always promises more than such a prefix holds, so none may yield a summary.
        for (std::size_t length = 0; length < der.size(); ++length) {
            ASSERT_FALSE(CertificateSummary::read(der.substr(0, length)).has_value()) << length;
        }
    }
}

TEST(CertificateSummaryTest, MatchesTheFullReaderOnTheSystemsCertificates) {
    const std::filesystem::path bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::ifstream file(bundle, std::ios::binary);
    // A machine without this bundle skips the test instead of failing it.
    if (!file) {
        GTEST_SKIP() << "no system certificate bundle";
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::vector<Certificate> certificates = CertificateCodec::readAll(text, "bundle");
    // Keeps the loop from passing on an empty or nearly empty list.
    ASSERT_GT(certificates.size(), 50u);
    for (const Certificate& certificate : certificates) {
        SCOPED_TRACE(CertificateFields::subject(certificate));
        // Real certificates must be accepted as well as match, since the helper fails when read()
        // declines.
        expectSameAsFullRead(derOf(certificate));
    }
}

}  // namespace
}  // namespace keldrow::cert::x509
