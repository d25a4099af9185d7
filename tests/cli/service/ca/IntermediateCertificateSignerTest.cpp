/*
 * Signs Intermediate requests with freshly made roots and checks the results both through the
 * project's own readers and with the openssl command. The fixture's fixed clock drives the
 * validity of roots and issued certificates, so expected times can be worked out exactly. The
 * tests cover the choice of signature algorithm, the byte-exact copying of names, the end of
 * validity, and the refusals. Refusals go through failureChain(), whose entries are the kind of
 * failure, the outer message and then its causes.
 */
#include "cli/service/ca/IntermediateCertificateSigner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateText.h"
#include "cert/x509/PemCodec.h"
#include "cli/service/ca/CaCertificateGenerator.h"
#include "cli/service/ca/CaPemCodec.h"
#include "cli/service/ca/CaTestSupport.h"
#include "support/Command.h"
#include "support/FakeClock.h"
#include "support/FakeRandomSource.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::service::ca {
namespace {

using cert::api::contract::CertificateKeyAlgorithm;
using cert::api::identity::KeldrowCertificateIdentity;
using cert::x509::AsymmetricKey;
using cert::x509::Certificate;
using ::testing::ElementsAre;
using testing::failureChain;
using ::testing::HasSubstr;
using testing::openssl;
using util::Instant;

constexpr std::int64_t day = 86400;

// Encodes a name as DER. Comparing these bytes also catches a changed string type, such as
// PrintableString turned into UTF8String, which X509_NAME_cmp would overlook because it compares a
// normalised form.
std::string nameDer(const X509_NAME* name) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509_NAME allocates the buffer itself, and the caller must release
    // it with OPENSSL_free once the bytes are copied.
    const int length = i2d_X509_NAME(name, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

using testing::csrPem;

class IntermediateCertificateSignerTest : public ::testing::Test {
  protected:
    // The quarter second matters for comparisons: certificate times hold whole seconds, so the
    // tests compare against epochSecond() and not against the full instant.
    testing::FakeClock clock{Instant::parse("2027-03-01T12:00:00.250Z")};
    IntermediateCertificateSigner signer{KeldrowCertificateIdentity::productUuidText, clock};
    CaCertificateGenerator generator{KeldrowCertificateIdentity::productUuidText};
    testing::TempDirectory dir;

    // The root's validity is taken from the fixture's clock, so it fits the certificates issued
    // under it, whatever the system time is.
    CaCertificateGenerator::GeneratedCertificate root(CertificateKeyAlgorithm algorithm) {
        const auto validity = CaCertificateGenerator::rootValidity(clock.now());
        return generator.generateRoot("offline-root", algorithm, validity.notBefore, validity.notAfter);
    }

    std::filesystem::path save(std::string_view name, std::string_view text) {
        const auto path = dir / name;
        testing::writeFile(path, text);
        return path;
    }

    // Collects the failure of one signing attempt. Without a limit it uses 3650 days ahead, far
    // beyond the default 730 days, so the limit cannot be the cause of a failure in tests about
    // other faults.
    std::vector<std::string> signFailure(const std::string& csr,
                                         const CaCertificateGenerator::GeneratedCertificate& issuer,
                                         std::string_view code, std::int32_t days = 730,
                                         std::optional<Instant> limit = std::nullopt) {
        return failureChain([&] {
            signer.signIntermediate(csr, issuer.certificate, issuer.keyPair, code, days,
                                    limit.value_or(clock.now().plusSeconds(3650 * day)));
        });
    }
};

TEST_F(IntermediateCertificateSignerTest, OpenSslRequestsOfEveryAlgorithmSignAndVerify) {
    const auto p256Root = root(CertificateKeyAlgorithm::ECDSA_P256);
    const auto p384Root = root(CertificateKeyAlgorithm::ECDSA_P384);
    const auto rsaRoot = root(CertificateKeyAlgorithm::RSA_3072);
    struct Case {
        std::string newkey;
        std::string code;
        // Points at one of the local roots above, which must outlive the case list.
        const CaCertificateGenerator::GeneratedCertificate* root;
        std::string signature;
    };
    // Request and root algorithms are mixed on purpose: the expected signature follows the root's
    // key, not the request's. A P-384 request under the RSA root, for instance, is expected to be
    // signed with sha256WithRSAEncryption.
    const std::vector<Case> cases = {
        {"ec:P-256", "ecdsa-p256", &p256Root, "ecdsa-with-SHA256"},
        {"ec:P-384", "ecdsa-p384", &rsaRoot, "sha256WithRSAEncryption"},
        {"rsa:3072", "rsa-3072", &p384Root, "ecdsa-with-SHA384"},
        {"rsa:4096", "rsa-4096", &p256Root, "ecdsa-with-SHA256"},
        // A P-384 root signs with SHA-384 whatever key the request holds.
        {"ec:P-256", "ecdsa-p256", &p384Root, "ecdsa-with-SHA384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newkey + " under " + c.signature);
        // "ec:P-256" gives the curve "P-256", while "rsa:3072" gives an empty text, which selects
        // the plain -newkey form below.
        const auto curve = c.newkey.rfind("ec:", 0) == 0 ? c.newkey.substr(3) : "";
        // The request asks for a subjectAltName and a path length of 5. Neither may reach the
        // certificate: the checks below expect pathlen:0 and no alternative name. The key file is
        // written unencrypted because of -nodes, and each case overwrites the files of the one
        // before.
        std::vector<std::string> arguments = {"req",
                                              "-new",
                                              "-subj",
                                              "/C=DE/O=Team/CN=Intermediate CA",
                                              "-addext",
                                              "subjectAltName=DNS:intermediate.example",
                                              "-addext",
                                              "basicConstraints=critical,CA:TRUE,pathlen:5",
                                              "-nodes",
                                              "-keyout",
                                              (dir / "key.pem").string(),
                                              "-out",
                                              (dir / "req.pem").string()};
        if (curve.empty()) {
            arguments.insert(arguments.end(), {"-newkey", c.newkey});
        } else {
            arguments.insert(arguments.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + curve});
        }
        openssl(arguments);
        // Text in front of the BEGIN line must not keep the request from being read.
        const std::string csr = "Comment before the request\n" + testing::readFile(dir / "req.pem");
        EXPECT_EQ(IntermediateCertificateSigner::csrAlgorithm(csr), c.code);

        const std::string pem = signer.signIntermediate(csr, c.root->certificate, c.root->keyPair, c.code,
                                                        730, clock.now().plusSeconds(3650 * day));
        const auto rootPath = save("root.pem", cert::x509::PemCodec::toPem(c.root->certificate));
        const auto issuedPath = save("issued.pem", pem);
        // Verification is done as of the fixture's clock; at the real time the certificate might
        // not be valid yet, or no longer.
        EXPECT_THAT(openssl({"verify", "-attime", std::to_string(clock.now().epochSecond()), "-CAfile",
                             rootPath.string(), issuedPath.string()}),
                    HasSubstr(": OK"));
        const std::string text = openssl({"x509", "-in", issuedPath.string(), "-noout", "-text"});
        EXPECT_THAT(text, HasSubstr("Signature Algorithm: " + c.signature));
        EXPECT_THAT(text, HasSubstr("Issuer: CN = offline-root\n"));
        EXPECT_THAT(text, HasSubstr("Subject: C = DE, O = Team, CN = Intermediate CA\n"));
        EXPECT_THAT(text,
                    HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0\n"));
        EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n"
                                    "                Digital Signature, Certificate Sign, CRL Sign\n"));
        EXPECT_THAT(text, ::testing::Not(HasSubstr("Alternative Name")));

        const Certificate issued = cert::x509::CertificateCodec::read(pem);
        // The exact count catches an extension taken over from the request that none of the text
        // checks above would name.
        ASSERT_EQ(X509_get_ext_count(issued.x509()), 3);
        EXPECT_TRUE(cert::x509::CertificateCodec::isKeldrow(issued));
        const AsymmetricKey requestKey =
            CaPemCodec::readPrivateKey(std::filesystem::path(dir / "key.pem"), util::SecretString());
        // EVP_PKEY_eq compares the public parts and returns 1 only for equal keys; 0 and negative
        // results both mean no match, so a plain truth test would not do.
        EXPECT_EQ(EVP_PKEY_eq(issued.publicKey().get(), requestKey.get()), 1);
    }
}

TEST_F(IntermediateCertificateSignerTest, NamesAreCopiedByteForByteAndTheSerialComesFromTheSource) {
    // A root whose subject uses PrintableString and T61String values.
    const AsymmetricKey rootKey = testing::p256Key();
    // This root is built by hand because the string types inside its name matter: copying the name
    // by way of text would lose them.
    util::X509Ptr builder(X509_new());
    X509_NAME* name = X509_NAME_new();
    // The arguments -1, -1, 0 mean: take the length from the terminating zero, append at the end,
    // and start a new name component. The order in the name is therefore C, O, CN.
    X509_NAME_add_entry_by_txt(name, "C", V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
    // The single byte E9 is "é" in Latin-1. The issuer text checked further down must show it as
    // the UTF-8 pair C3 A9, while the DER bytes stay as they are.
    X509_NAME_add_entry_by_txt(name, "O", V_ASN1_T61STRING, reinterpret_cast<const unsigned char*>("Caf\xE9"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char*>("Old Root"), -1, -1, 0);
    X509_set_version(builder.get(), X509_VERSION_3);
    X509_set_subject_name(builder.get(), name);
    X509_set_issuer_name(builder.get(), name);
    // The two setters above store copies, so the name is still owned here and can be released.
    X509_NAME_free(name);
    // These two times count from the system clock and not from the fixture's clock.
    X509_gmtime_adj(X509_getm_notBefore(builder.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(builder.get()), 3650L * day);
    X509_set_pubkey(builder.get(), rootKey.get());
    const Certificate oldRoot = testing::sign(builder.get(), rootKey);

    // The first serial byte has its top bit set. A positive DER integer then needs a leading zero
    // byte, which is why the expected serial starts with 0080 and has 17 bytes for 16 random ones.
    const testing::FakeRandomSource random({0x80});
    const IntermediateCertificateSigner scripted(KeldrowCertificateIdentity::productUuidText, clock, random);
    const AsymmetricKey key = testing::p256Key();
    const std::string csr = csrPem(key, key, "Caf\xC3\xA9 Intermediate");
    const Certificate issued = cert::x509::CertificateCodec::read(scripted.signIntermediate(
        csr, oldRoot, rootKey, "ecdsa-p256", 730, clock.now().plusSeconds(800 * day)));
    EXPECT_EQ(nameDer(X509_get_issuer_name(issued.x509())), nameDer(X509_get_subject_name(oldRoot.x509())));
    const IntermediateCertificateSigner::CsrPtr request = IntermediateCertificateSigner::parseCsr(csr);
    EXPECT_EQ(nameDer(X509_get_subject_name(issued.x509())),
              nameDer(X509_REQ_get_subject_name(request.get())));
    EXPECT_EQ(cert::x509::CertificateText::serialHex(issued), "00800102030405060708090a0b0c0d0e0f");
    // The text form lists the components in reverse of their stored order: CN first, C last.
    EXPECT_EQ(cert::x509::CertificateText::issuerDn(issued), "CN=Old Root,O=Caf\xC3\xA9,C=DE");

    // The older label of the same request reads too.
    std::string older = csr;
    // Both the BEGIN and the END label are changed. With "NEW " inserted the label is 23
    // characters long, so the search resumes 24 further on; resuming at the same place would find
    // the same label again and never end.
    for (std::size_t at = older.find("CERTIFICATE REQUEST"); at != std::string::npos;
         at = older.find("CERTIFICATE REQUEST", at + 24)) {
        older.insert(at, "NEW ");
    }
    EXPECT_THAT(older, HasSubstr("-----BEGIN NEW CERTIFICATE REQUEST-----"));
    EXPECT_EQ(IntermediateCertificateSigner::csrAlgorithm(older), "ecdsa-p256");
}

TEST_F(IntermediateCertificateSignerTest, ValidityEndsAtTheEarlierOfTheDaysAndTheLimit) {
    const auto issuer = root(CertificateKeyAlgorithm::ECDSA_P256);
    const AsymmetricKey key = testing::p256Key();
    const std::string csr = csrPem(key, key);
    const Instant now = clock.now();
    struct Case {
        std::string name;
        std::int32_t days;
        Instant limit;
        Instant expectedEnd;
    };
    // The end is the smaller of now plus days and the limit: 730 days against a limit of 100 gives
    // 100, against 1000 gives 730. A limit one second ahead is still accepted, which marks the
    // edge to the refusals below.
    for (const Case& c : std::vector<Case>{
             {"limit 100 days ahead", 730, now.plusSeconds(100 * day), now.plusSeconds(100 * day)},
             {"limit 1000 days ahead", 730, now.plusSeconds(1000 * day), now.plusSeconds(730 * day)},
             {"both the same", 730, now.plusSeconds(730 * day), now.plusSeconds(730 * day)},
             {"limit one second ahead", 730, now.plusSeconds(1), now.plusSeconds(1)},
         }) {
        SCOPED_TRACE(c.name);
        const Certificate issued = cert::x509::CertificateCodec::read(
            signer.signIntermediate(csr, issuer.certificate, issuer.keyPair, "ecdsa-p256", c.days, c.limit));
        EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(issued.x509()), c.expectedEnd.epochSecond()), 0);
        // Validity starts 60 seconds before the clock's time, whatever the end is.
        EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(issued.x509()), now.epochSecond() - 60), 0);
    }
    // An end that is not after the present is refused, whether the limit or the number of days
    // causes it. A limit equal to now already counts as too late.
    for (const auto& [name, days, limit] : std::vector<std::tuple<std::string, std::int32_t, Instant>>{
             {"limit now", 730, now},
             {"limit in the past", 730, now.plusSeconds(-day)},
             {"no days", 0, now.plusSeconds(day)},
             {"negative days", -1, now.plusSeconds(day)},
         }) {
        SCOPED_TRACE(name);
        EXPECT_THAT(signFailure(csr, issuer, "ecdsa-p256", days, limit),
                    ElementsAre("state", "Unable to sign intermediate CSR",
                                "Intermediate request expires before a usable certificate can be issued"));
    }
}

TEST_F(IntermediateCertificateSignerTest, RefusesBadRequestsAndMismatchedKeysWithTheirCauses) {
    const auto p256Root = root(CertificateKeyAlgorithm::ECDSA_P256);
    const AsymmetricKey key = testing::p256Key();
    // The request holds one key but is signed with another, so its self-signature cannot verify.
    const std::string forged = csrPem(key, testing::p256Key());
    // The same cause is reported differently by the two entrances: csrAlgorithm() fails with an
    // argument error, signIntermediate() with a state error, each with its own outer message.
    EXPECT_THAT(failureChain([&] { IntermediateCertificateSigner::csrAlgorithm(forged); }),
                ElementsAre("argument", "Unable to determine Intermediate CSR algorithm",
                            "Intermediate CSR signature is invalid"));
    EXPECT_THAT(
        signFailure(forged, p256Root, "ecdsa-p256"),
        ElementsAre("state", "Unable to sign intermediate CSR", "Intermediate CSR signature is invalid"));

    const std::string good = csrPem(key, key);
    EXPECT_THAT(signFailure(good, p256Root, "ecdsa-p384"),
                ElementsAre("state", "Unable to sign intermediate CSR",
                            "Intermediate CSR public key does not match requested algorithm"));
    EXPECT_THAT(signFailure(good, p256Root, "ed25519"),
                ElementsAre("state", "Unable to sign intermediate CSR",
                            "Unsupported certificate key algorithm: ed25519"));

    // RSA alone is not enough: the 2048-bit size has no supported code, although the message names
    // only the key type.
    const AsymmetricKey& rsa2048 = testing::cachedRsaKey(2048);
    EXPECT_THAT(failureChain([&] { IntermediateCertificateSigner::csrAlgorithm(csrPem(rsa2048, rsa2048)); }),
                ElementsAre("argument", "Unable to determine Intermediate CSR algorithm",
                            "Unsupported certificate public key algorithm: RSA"));

    const std::string certificatePem = cert::x509::PemCodec::toPem(p256Root.certificate);
    // In the first case a valid request follows a certificate and is still refused, so the reader
    // does not skip a foreign PEM block as it skips plain text. Cutting 30 characters removes most
    // of the 34-character END line, newline included, so the block is never closed.
    for (const auto& [name, text, inner] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"a certificate first", certificatePem + good, "Input is not a valid PKCS#10 CSR PEM"},
             {"no PEM", "nothing here", "Input is not a valid PKCS#10 CSR PEM"},
             {"cut short", good.substr(0, good.size() - 30), ""},
         }) {
        SCOPED_TRACE(name);
        const std::vector<std::string> chain =
            failureChain([&] { IntermediateCertificateSigner::csrAlgorithm(text); });
        // The size is asserted first because the unchecked indexing below would otherwise read
        // past the end of a shorter chain.
        ASSERT_GE(chain.size(), 3u);
        EXPECT_EQ(chain[1], "Unable to determine Intermediate CSR algorithm");
        EXPECT_EQ(chain[2], "Invalid CSR PEM input");
        if (!inner.empty()) {
            EXPECT_EQ(chain.at(3), inner);
        }
        EXPECT_EQ(signFailure(text, p256Root, "ecdsa-p256").at(2), "Invalid CSR PEM input");
    }

    // Root key of the wrong size: caught before signing.
    const AsymmetricKey& rsa3072 = testing::cachedRsaKey(3072);
    const AsymmetricKey& rsa4096 = testing::cachedRsaKey(4096);
    const util::X509Ptr builder = testing::certificateBuilder(rsa4096, "rsa-4096-root");
    // The certificate holds the 4096-bit key and is correctly signed by it, but the pair is given
    // the 3072-bit key, so the two halves differ in size.
    const CaCertificateGenerator::GeneratedCertificate rsaRoot{rsa3072,
                                                               testing::sign(builder.get(), rsa4096)};
    EXPECT_THAT(signFailure(good, rsaRoot, "ecdsa-p256"),
                ElementsAre("state", "Unable to sign intermediate CSR",
                            "Root private key does not match issuer certificate"));
    // Another key of the same type passes that test and fails at verification.
    const CaCertificateGenerator::GeneratedCertificate stranger{testing::p256Key(), p256Root.certificate};
    // Key type and size agree here, so the mismatch only shows when the finished signature is
    // checked against the issuer's public key. No certificate is returned in that case either.
    const std::vector<std::string> chain = signFailure(good, stranger, "ecdsa-p256");
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[1], "Unable to sign intermediate CSR");
    EXPECT_THAT(chain[2], HasSubstr("does not verify with the issuer's public key"));
}

}  // namespace
}  // namespace keldrow::cli::service::ca
