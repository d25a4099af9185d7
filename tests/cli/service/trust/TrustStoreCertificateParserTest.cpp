/*
 * Checks how trust-store entries validate their fields and how PEM text and DER bytes become
 * entries. The tests build certificates in memory, pass them through the parser, and compare the
 * result with the certificate's own values or with toEntry, which serves as the reference. Parse
 * failures must surface as a StateError, in most cases compared by a message naming the store. The
 * last test repeats the comparison on a real Java key store and is skipped where that file cannot
 * be opened.
 */
#include "cli/service/trust/TrustStoreCertificateParser.h"

#include <gtest/gtest.h>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateFields.h"
#include "cli/service/trust/JavaKeyStore.h"
#include "cli/service/trust/TrustTestSupport.h"
#include "util/Errors.h"

namespace keldrow::cli::service::trust {
namespace {

using cert::x509::CertificateCodec;
namespace support = keldrow::testing;

// Well formed at 64 hex digits, so the blank-store case cannot be failing because of its
// fingerprint.
const std::string fingerprint(64, 'a');

// Reports the constructor's complaint as text, so accepted and refused inputs fit one table.
// Exceptions other than ArgumentError pass through and fail the test.
std::string entryFailure(std::string target, std::string store, std::string fp) {
    try {
        TrustStoreEntry(std::move(target), std::move(store), "", "", std::move(fp), {}, {}, false);
    } catch (const util::ArgumentError& e) {
        return e.what();
    }
    return "<accepted>";
}

TEST(TrustStoreEntryTest, ChecksTargetStoreAndFingerprintInOrder) {
    struct Case {
        std::string target, store, fingerprint, result;
    };
    // The first row is wrong in all three fields yet names the target, which pins that check as
    // the first. The row ending in ":a" is 64 characters long (62 + 2), so it is refused for the
    // colon and not for its length; the "g" row does the same for a letter outside the hex range.
    const Case cases[] = {
        {" ", " ", "", "target is required"},
        {"firefox", "\t", fingerprint, "store is required"},
        {"firefox", "/p", "  ", "fingerprintSha256 is required"},
        {"firefox", "/p", std::string(63, 'a'), "fingerprintSha256 must be a 64-character hexadecimal value"},
        {"firefox", "/p", std::string(62, 'a') + ":a",
         "fingerprintSha256 must be a 64-character hexadecimal value"},
        {"firefox", "/p", std::string(63, 'a') + "g",
         "fingerprintSha256 must be a 64-character hexadecimal value"},
        {"firefox", "/p", std::string(64, 'A'), "<accepted>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(entryFailure(c.target, c.store, c.fingerprint), c.result);
    }
    // Kept as given: upper case stays upper case.
    EXPECT_EQ(TrustStoreEntry("java", "/k", "", "", std::string(64, 'F'), {}, {}, false).fingerprintSha256(),
              std::string(64, 'F'));
}

TEST(TrustStoreCertificateParserTest, ParsesEveryPemBlockInOrderWithNumberedAliases) {
    const auto first = support::trust::makeCa("First", true);
    const auto second = support::trust::makeCa("Second");
    // The first certificate appears twice because duplicates must be kept, each with its own index
    // in the alias. Text around the blocks, even non-ASCII, must not disturb parsing.
    const std::string text = "junk before\n" + support::trust::pemOf(first) + "between é\n" +
                             support::trust::pemOf(second) + support::trust::pemOf(first) + "after\n";

    const auto entries = TrustStoreCertificateParser::parsePem("linux-system", "/anchors", "ca.pem", text);

    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].alias(), "ca.pem-0");
    EXPECT_EQ(entries[1].alias(), "ca.pem-1");
    EXPECT_EQ(entries[2].alias(), "ca.pem-2");
    EXPECT_EQ(entries[0].subject(), "CN=First");
    EXPECT_EQ(entries[1].subject(), "CN=Second");
    EXPECT_EQ(entries[0].fingerprintSha256(), entries[2].fingerprintSha256());
    EXPECT_EQ(entries[0].fingerprintSha256(), CertificateCodec::fingerprintSha256(first));
    EXPECT_TRUE(entries[0].keldrowCertificate());
    EXPECT_FALSE(entries[1].keldrowCertificate());
    EXPECT_EQ(entries[1].target(), "linux-system");
    EXPECT_EQ(entries[1].store(), "/anchors");
    EXPECT_EQ(entries[1].notBefore(), cert::x509::CertificateFields::notBefore(second));
    // Comparing the difference, 31,536,000 seconds, keeps the check independent of when the test
    // runs.
    EXPECT_EQ(entries[1].notAfter().epochSecond() - entries[1].notBefore().epochSecond(), 365L * 24 * 3600);
}

TEST(TrustStoreCertificateParserTest, BlankGivesNothingAndOtherTextFailsWhole) {
    EXPECT_TRUE(TrustStoreCertificateParser::parsePem("firefox", "/p", "n", " \n\t").empty());
    const auto ca = support::trust::makeCa();
    // A good block comes before the bad one, so returning the entries parsed so far would be
    // caught here: one bad block must fail the whole text.
    const std::string broken =
        support::trust::pemOf(ca) + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    for (const std::string& text : {std::string("no certificate here"), broken}) {
        SCOPED_TRACE(text);
        try {
            TrustStoreCertificateParser::parsePem("firefox", "/profile", "n", text);
            FAIL() << "accepted";
        } catch (const util::StateError& e) {
            EXPECT_STREQ(e.what(), "Unable to parse certificates from trust store /profile");
            EXPECT_NE(util::causeOf(e), nullptr);
        }
    }
}

TEST(TrustStoreCertificateParserTest, ParsesOneDerCertificate) {
    const auto ca = support::trust::makeCa("Der Root");
    const TrustStoreEntry entry = TrustStoreCertificateParser::parseDer("windows-system", "CurrentUser\\Root",
                                                                        "certificate-4", ca.der());
    EXPECT_EQ(entry.alias(), "certificate-4");
    EXPECT_EQ(entry.subject(), "CN=Der Root");
    EXPECT_EQ(entry, TrustStoreCertificateParser::toEntry("windows-system", "CurrentUser\\Root",
                                                          "certificate-4", ca));
    // The first input is well-formed DER, a sequence holding an integer, but no certificate. Empty
    // input fails too, unlike blank text given to parsePem. The explicit length keeps the string
    // at its five bytes.
    for (const std::string& der : {std::string("\x30\x03\x02\x01\x01", 5), std::string()}) {
        try {
            TrustStoreCertificateParser::parseDer("windows-system", "CurrentUser\\Root", "a", der);
            FAIL() << "accepted";
        } catch (const util::StateError& e) {
            EXPECT_STREQ(e.what(), "Unable to parse certificate from trust store CurrentUser\\Root");
        }
    }
}

// Key-store bytes are read through a quick path where they are exactly one DER
// certificate; every other form keeps what the full reader makes of it.
TEST(TrustStoreCertificateParserTest, DerOfEveryFormGivesTheFullReadersEntry) {
    const auto ca = support::trust::makeCa("Der Root", true);
    const std::string der(ca.der());
    const TrustStoreEntry expected = TrustStoreCertificateParser::toEntry("java", "/k", "a", ca);
    // Makes sure the flag is set in the reference; otherwise an entry that lost it could still
    // compare equal below.
    ASSERT_TRUE(expected.keldrowCertificate());
    for (const std::string& bytes : {der, der + "text after", support::trust::pemOf(ca)}) {
        EXPECT_EQ(TrustStoreCertificateParser::parseDer("java", "/k", "a", bytes), expected);
    }
    // Trailing plain text is tolerated above, but a second DER structure, even an empty two-byte
    // one, is refused, as is a certificate short of its last byte. The length 2 is needed because
    // the literal holds a NUL.
    for (const std::string& bytes :
         {der + der, der + std::string("\x30\x00", 2), der.substr(0, der.size() - 1)}) {
        EXPECT_THROW(TrustStoreCertificateParser::parseDer("java", "/k", "a", bytes), util::StateError);
    }
    // The entry's own checks still apply on the quick path.
    EXPECT_THROW(TrustStoreCertificateParser::parseDer("java", " ", "a", der), util::StateError);
}

TEST(TrustStoreCertificateParserTest, TheRuntimesCacertsListsAsTheFullReaderReadsIt) {
    const std::filesystem::path cacerts = "/usr/lib/jvm/java-17-openjdk-amd64/lib/security/cacerts";
    std::ifstream file(cacerts, std::ios::binary);
    if (!file) {
        GTEST_SKIP() << "no Java runtime cacerts";
    }
    // Braces keep this from being read as a function declaration, and still pick the iterator-pair
    // constructor because the iterators do not convert to bytes.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
    const JavaKeyStore store =
        JavaKeyStore::load(JavaKeyStore::Type::JKS, bytes, util::SecretString("changeit"));
    // Without a lower bound, a store that loaded empty would pass the loop below without comparing
    // anything.
    ASSERT_GT(store.entries().size(), 50u);
    for (const JavaKeyStore::Entry& entry : store.entries()) {
        SCOPED_TRACE(entry.alias);
        const std::string_view der(reinterpret_cast<const char*>(entry.certificateDer.data()),
                                   entry.certificateDer.size());
        EXPECT_EQ(TrustStoreCertificateParser::parseDer("java", cacerts.string(), entry.alias, der),
                  TrustStoreCertificateParser::toEntry("java", cacerts.string(), entry.alias,
                                                       CertificateCodec::read(der, "cacerts")));
    }
}

}  // namespace
}  // namespace keldrow::cli::service::trust
