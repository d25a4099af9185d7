#include "cli/service/ca/CaPemCodec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/PemBlock.h"
#include "cert/x509/PemCodec.h"
#include "cli/service/ca/CaTestSupport.h"
#include "support/Command.h"
#include "support/FakeRandomSource.h"
#include "support/FaultyFileOperations.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

namespace keldrow::cli::service::ca {
namespace {

using cert::x509::AsymmetricKey;
using cert::x509::Certificate;
using ::testing::ElementsAre;
using testing::failureChain;
using ::testing::HasSubstr;
using testing::openssl;
using testing::TempDirectory;

const util::SecretString passphrase("correct horse battery");

Certificate selfSigned(const AsymmetricKey& key, std::string_view name = "test ca",
                       std::string_view digest = "SHA256") {
    const util::X509Ptr builder = testing::certificateBuilder(key, name);
    return testing::sign(builder.get(), key, digest);
}

bool sameKey(const AsymmetricKey& a, const AsymmetricKey& b) {
    return EVP_PKEY_eq(a.get(), b.get()) == 1;
}

std::string traditionalPem(const AsymmetricKey& key) {
    const util::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

class CaPemCodecTest : public ::testing::Test {
  protected:
    AsymmetricKey key = testing::p256Key();
    TempDirectory dir;

    std::filesystem::path writePassword(std::string_view name, std::string_view bytes) {
        const auto path = dir / name;
        testing::writeFile(path, bytes);
        return path;
    }
};

TEST_F(CaPemCodecTest, OpenSslDecryptsTheStoredFormAndShowsItsParameters) {
    const testing::FakeRandomSource random;
    const auto target = dir / "ca" / "root-ca-key-encrypted.pem";
    CaPemCodec::writeEncryptedPrivateKey(key, passphrase, target, random);
    const std::string pem = testing::readFile(target);
    EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(random.drawn(), 36u);

    const auto pass = writePassword("pass", passphrase.reveal());
    openssl({"pkcs8", "-in", target.string(), "-passin", "file:" + pass.string(), "-out",
             (dir / "plain.pem").string()});
    EXPECT_TRUE(sameKey(CaPemCodec::readPrivateKey(dir / "plain.pem", util::SecretString()), key));

    const std::string parsed = openssl({"asn1parse", "-in", target.string()});
    EXPECT_THAT(parsed, HasSubstr(":PBES2"));
    EXPECT_THAT(parsed, HasSubstr(":PBKDF2"));
    EXPECT_THAT(parsed, HasSubstr(":aes-256-cbc"));
    // The salt and the IV are the random source's first 20 and next 16 bytes.
    EXPECT_THAT(
        parsed,
        HasSubstr("l=  20 prim: OCTET STRING      [HEX DUMP]:000102030405060708090A0B0C0D0E0F10111213"));
    EXPECT_THAT(parsed,
                HasSubstr("l=  16 prim: OCTET STRING      [HEX DUMP]:1415161718191A1B1C1D1E1F20212223"));
    EXPECT_THAT(parsed, HasSubstr("prim: INTEGER           :0800"));
    // The default PRF (HMAC-SHA1) is not written, nor is a key length.
    EXPECT_THAT(parsed, ::testing::Not(HasSubstr("hmacWith")));
    std::size_t integers = 0;
    for (std::size_t at = parsed.find("INTEGER"); at != std::string::npos;
         at = parsed.find("INTEGER", at + 1)) {
        ++integers;
    }
    EXPECT_EQ(integers, 1u);
}

TEST_F(CaPemCodecTest, EveryWriteDrawsNewSaltAndIvAndReadsBackTheSameKey) {
    const auto first = dir / "a.pem";
    const auto second = dir / "b.pem";
    CaPemCodec::writeEncryptedPrivateKey(key, passphrase, first);
    CaPemCodec::writeEncryptedPrivateKey(key, passphrase, second);
    EXPECT_NE(testing::readFile(first), testing::readFile(second));
    EXPECT_TRUE(sameKey(CaPemCodec::readPrivateKey(first, passphrase), key));
    EXPECT_TRUE(sameKey(CaPemCodec::readPrivateKey(second, passphrase), key));
}

TEST_F(CaPemCodecTest, TheKeyIsOwnerOnlyAndTheCertificateKeepsTheDefaultsWhateverTheUmask) {
    using std::filesystem::perms;
    for (const mode_t mask : {022, 077}) {
        SCOPED_TRACE("umask 0" + std::to_string(mask));
        const testing::ScopedUmask scoped(mask);
        const auto ca = dir / ("umask" + std::to_string(mask)) / "corp-root";
        CaPemCodec::writeCertificate(selfSigned(key), ca / "root-ca-cert.pem");
        CaPemCodec::writeEncryptedPrivateKey(key, passphrase, ca / "root-ca-key-encrypted.pem");
        EXPECT_EQ(testing::permissionsOf(ca / "root-ca-key-encrypted.pem"),
                  perms::owner_read | perms::owner_write);
        EXPECT_EQ(testing::permissionsOf(ca / "root-ca-cert.pem"), static_cast<perms>(0666 & ~mask));
        EXPECT_EQ(testing::permissionsOf(ca), static_cast<perms>(0777 & ~mask));
        // Replacing a key that others could read leaves it owner-only too.
        std::filesystem::permissions(ca / "root-ca-key-encrypted.pem", perms::all);
        CaPemCodec::writeEncryptedPrivateKey(key, passphrase, ca / "root-ca-key-encrypted.pem");
        EXPECT_EQ(testing::permissionsOf(ca / "root-ca-key-encrypted.pem"),
                  perms::owner_read | perms::owner_write);
    }
}

TEST_F(CaPemCodecTest, PassphraseBeyondAsciiEntersAsTheLowByteOfEachUtf16Unit) {
    // "pässwörd€": the euro sign (U+20AC) enters as 0xAC.
    const util::SecretString accented("p\xC3\xA4sssw\xC3\xB6rd\xE2\x82\xAC");
    const std::string lowBytes("p\xE4sssw\xF6rd\xAC");
    const auto target = dir / "key.pem";
    CaPemCodec::writeEncryptedPrivateKey(key, accented, target);
    openssl({"pkcs8", "-in", target.string(), "-passin", "file:" + writePassword("low", lowBytes).string(),
             "-out", (dir / "plain.pem").string()});
    EXPECT_TRUE(sameKey(CaPemCodec::readPrivateKey(dir / "plain.pem", util::SecretString()), key));
    EXPECT_TRUE(sameKey(CaPemCodec::readPrivateKey(target, accented), key));
    // The UTF-8 bytes do not open what we wrote...
    EXPECT_THAT(testing::runCommand({testing::opensslCommand(), "pkcs8", "-in", target.string(), "-passin",
                                     "file:" + writePassword("utf8", accented.reveal()).string()})
                    .exitCode,
                ::testing::Ne(0));
    // ...but a key another tool encrypted under them still reads.
    const auto plain = dir / "plain.pem";
    const auto foreign = dir / "foreign.pem";
    openssl({"pkcs8", "-topk8", "-in", plain.string(), "-v2", "aes-256-cbc", "-passout",
             "file:" + (dir / "utf8").string(), "-out", foreign.string()});
    EXPECT_TRUE(sameKey(CaPemCodec::readPrivateKey(foreign, accented), key));

    // A character beyond the BMP enters as the low bytes of its two surrogates.
    const util::SecretString emoji("smile \xF0\x9F\x98\x80 please");
    CaPemCodec::writeEncryptedPrivateKey(key, emoji, target);
    EXPECT_TRUE(sameKey(CaPemCodec::readPrivateKey(target, emoji), key));
    EXPECT_EQ(failureChain([&] {
                  CaPemCodec::readPrivateKey(target, util::SecretString("smile \xF0\x9F\x98\x81 please"));
              }).at(1),
              "Unable to read private key: " + target.string());
}

TEST_F(CaPemCodecTest, ReadsTheKeyFormsOtherToolsWrite) {
    const AsymmetricKey& rsa = testing::cachedRsaKey(2048);
    const auto plainEc = dir / "ec.pem";
    const auto plainRsa = dir / "rsa.pem";
    testing::writeFile(plainEc, traditionalPem(key));
    testing::writeFile(plainRsa, traditionalPem(rsa));
    const auto pass = writePassword("pass", passphrase.reveal());
    const std::string passin = "file:" + pass.string();
    const auto out = [&](std::string_view name) { return (dir / name).string(); };
    openssl({"pkcs8", "-topk8", "-nocrypt", "-in", plainEc.string(), "-out", out("pkcs8.pem")});
    openssl(
        {"pkcs8", "-topk8", "-in", plainEc.string(), "-passout", passin, "-out", out("pkcs8-default.pem")});
    openssl({"pkcs8", "-topk8", "-in", plainRsa.string(), "-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA512",
             "-passout", passin, "-out", out("pkcs8-sha512.pem")});
    openssl({"pkcs8", "-topk8", "-in", plainEc.string(), "-v1", "PBE-SHA1-3DES", "-passout", passin, "-out",
             out("pkcs8-pbes1.pem")});
    openssl({"pkcs8", "-topk8", "-in", plainEc.string(), "-scrypt", "-passout", passin, "-out",
             out("pkcs8-scrypt.pem")});
    openssl({"ec", "-in", plainEc.string(), "-aes256", "-passout", passin, "-out", out("ec-aes.pem")});
    openssl({"rsa", "-in", plainRsa.string(), "-traditional", "-des3", "-passout", passin, "-out",
             out("rsa-des3.pem")});
    openssl(
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", out("genpkey.pem")});

    struct Case {
        std::string file;
        std::string beginLine;
        const AsymmetricKey* expected;
    };
    const std::vector<Case> cases = {
        {"ec.pem", "-----BEGIN EC PRIVATE KEY-----", &key},
        {"rsa.pem", "-----BEGIN RSA PRIVATE KEY-----", &rsa},
        {"pkcs8.pem", "-----BEGIN PRIVATE KEY-----", &key},
        {"pkcs8-default.pem", "-----BEGIN ENCRYPTED PRIVATE KEY-----", &key},
        {"pkcs8-sha512.pem", "-----BEGIN ENCRYPTED PRIVATE KEY-----", &rsa},
        {"pkcs8-pbes1.pem", "-----BEGIN ENCRYPTED PRIVATE KEY-----", &key},
        {"pkcs8-scrypt.pem", "-----BEGIN ENCRYPTED PRIVATE KEY-----", &key},
        {"ec-aes.pem", "Proc-Type: 4,ENCRYPTED", &key},
        {"rsa-des3.pem", "Proc-Type: 4,ENCRYPTED", &rsa},
        {"genpkey.pem", "-----BEGIN PRIVATE KEY-----", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = testing::readFile(dir / c.file);
        ASSERT_THAT(text, HasSubstr(c.beginLine));
        const AsymmetricKey read = CaPemCodec::readPrivateKey(text, passphrase);
        EXPECT_TRUE(read.hasPrivateKey());
        if (c.expected != nullptr) {
            EXPECT_TRUE(sameKey(read, *c.expected));
        }
        // Text before the block is skipped, and a certificate after it ignored.
        const std::string surrounded =
            "Bag Attributes\n  friendlyName: ca\n" + text + cert::x509::PemCodec::toPem(selfSigned(key));
        EXPECT_TRUE(sameKey(CaPemCodec::readPrivateKey(surrounded, passphrase), read));
        if (c.beginLine.find("ENCRYPT") != std::string::npos) {
            EXPECT_THAT(failureChain([&] {
                            CaPemCodec::readPrivateKey(text, util::SecretString("wrong passphrase"));
                        }),
                        ::testing::Contains("Unable to read private key"));
            EXPECT_THAT(failureChain([&] { CaPemCodec::readPrivateKey(text, util::SecretString()); }),
                        ElementsAre("argument", "Unable to read private key",
                                    "Passphrase is required for encrypted private key"));
        } else {
            EXPECT_TRUE(sameKey(CaPemCodec::readPrivateKey(text, util::SecretString()), read));
        }
    }
}

TEST_F(CaPemCodecTest, RefusesWhatIsNotAReadableKeyWithThePartsMessages) {
    const std::string stored = CaPemCodec::encryptedPrivateKeyPem(key, passphrase);
    const std::string certificate = cert::x509::PemCodec::toPem(selfSigned(key));
    const std::string pkcs8 = [&] {
        const auto path = dir / "k.pem";
        testing::writeFile(path, traditionalPem(key));
        return openssl({"pkcs8", "-topk8", "-nocrypt", "-in", path.string()});
    }();
    // The stored form with one of its object identifiers changed to an unknown one.
    const auto withOid = [&](std::string_view knownDer, std::string_view unknownDer) {
        const std::optional<cert::x509::PemBlock> block = cert::x509::PemBlock::first(stored);
        std::string der = block->content.reveal();
        const std::size_t at = der.find(knownDer);
        EXPECT_NE(at, std::string::npos);
        der.replace(at, knownDer.size(), unknownDer);
        return cert::x509::PemCodec::toPem("ENCRYPTED PRIVATE KEY", der);
    };
    const std::string aes256Cbc("\x60\x86\x48\x01\x65\x03\x04\x01\x2a", 9);
    const std::string pbes2("\x2a\x86\x48\x86\xf7\x0d\x01\x05\x0d", 9);

    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> chain;
    };
    const std::vector<Case> cases = {
        {"no PEM at all",
         "just some words\n",
         {"argument", "Unable to read private key", "Unsupported private key format"}},
        {"empty", "", {"argument", "Unable to read private key", "Unsupported private key format"}},
        {"certificate before the key",
         certificate + pkcs8,
         {"argument", "Unable to read private key", "Unsupported private key format"}},
        {"public key",
         openssl({"pkey", "-pubout", "-in", (dir / "k.pem").string()}),
         {"argument", "Unable to read private key", "Unsupported private key format"}},
        {"cut before the END line",
         pkcs8.substr(0, pkcs8.size() / 2),
         {"argument", "Unable to read private key"}},
        {"damaged content",
         [&] {
             std::string text = pkcs8;
             text[40] = text[40] == 'A' ? 'B' : 'A';
             text[41] = text[41] == 'A' ? 'B' : 'A';
             return text;
         }(),
         {"argument", "Unable to read private key"}},
        {"unknown cipher",
         withOid(aes256Cbc, std::string("\x60\x86\x48\x01\x65\x03\x04\x01\x63", 9)),
         {"argument", "Unable to decrypt private key"}},
        {"unknown scheme",
         withOid(pbes2, std::string("\x2a\x86\x48\x86\xf7\x0d\x01\x05\x63", 9)),
         {"argument", "Unable to decrypt private key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> chain =
            failureChain([&] { CaPemCodec::readPrivateKey(c.text, passphrase); });
        ASSERT_GE(chain.size(), c.chain.size());
        EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + static_cast<long>(c.chain.size())),
                  c.chain);
        for (const std::string& message : chain) {
            EXPECT_THAT(message, ::testing::Not(HasSubstr(passphrase.reveal())));
        }
    }
    // A wrong passphrase is a read failure, not a decryption failure.
    EXPECT_EQ(
        failureChain([&] { CaPemCodec::readPrivateKey(stored, util::SecretString("not the one")); }).at(1),
        "Unable to read private key");

    // Only a regular file of a bounded size is read, so that a device or a
    // huge file cannot exhaust memory.
    testing::writeFile(dir / "huge.pem", stored + std::string(CaPemCodec::maximumKeyFileSize, '\n'));
    for (const std::filesystem::path& path :
         {dir / "missing.pem", std::filesystem::path("/dev/zero"), dir.path(), dir / "huge.pem"}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(failureChain([&] { CaPemCodec::readPrivateKey(path, passphrase); }).at(1),
                  "Unable to read private key: " + path.string());
    }
    testing::writeFile(dir / "largest.pem",
                       stored + std::string(CaPemCodec::maximumKeyFileSize - stored.size(), '\n'));
    EXPECT_TRUE(sameKey(CaPemCodec::readPrivateKey(dir / "largest.pem", passphrase), key));
}

TEST_F(CaPemCodecTest, WritingWithoutPassphraseCreatesNothingAndFailuresNameThePath) {
    const auto target = dir / "new" / "deeper" / "key.pem";
    EXPECT_THAT(
        failureChain([&] { CaPemCodec::writeEncryptedPrivateKey(key, util::SecretString(), target); }),
        ElementsAre("argument", "Passphrase is required for encrypted private key storage"));
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    testing::FaultyFileOperations files;
    files.failAt(testing::FileStep::WRITE_TEMPORARY);
    EXPECT_EQ(failureChain([&] {
                  CaPemCodec::writeEncryptedPrivateKey(key, passphrase, target, util::RandomSource::system(),
                                                       files);
              }).at(1),
              "Unable to write encrypted private key to " + target.string());
    EXPECT_FALSE(std::filesystem::exists(target));

    // A public key alone cannot be stored.
    const AsymmetricKey publicOnly = selfSigned(key).publicKey();
    EXPECT_EQ(
        failureChain([&] { CaPemCodec::writeEncryptedPrivateKey(publicOnly, passphrase, target); }).at(1),
        "Unable to write encrypted private key to " + target.string());
}

TEST_F(CaPemCodecTest, KeyMatchesOnlyItsOwnCertificateOfACataloguedAlgorithm) {
    const AsymmetricKey& rsa3072 = testing::cachedRsaKey(3072);
    const AsymmetricKey& rsa4096 = testing::cachedRsaKey(4096);
    const AsymmetricKey p384 = testing::generateKey("EC", "P-384");
    const Certificate rsaCertificate = selfSigned(rsa3072);
    EXPECT_TRUE(CaPemCodec::privateKeyMatchesCertificate(key, selfSigned(key)));
    EXPECT_TRUE(CaPemCodec::privateKeyMatchesCertificate(p384, selfSigned(p384, "p384", "SHA384")));
    EXPECT_TRUE(CaPemCodec::privateKeyMatchesCertificate(rsa3072, rsaCertificate));
    EXPECT_FALSE(CaPemCodec::privateKeyMatchesCertificate(rsa4096, rsaCertificate));
    EXPECT_FALSE(CaPemCodec::privateKeyMatchesCertificate(testing::p256Key(), selfSigned(key)));
    EXPECT_FALSE(CaPemCodec::privateKeyMatchesCertificate(p384, selfSigned(key)));
    // A key read back from the stored form still matches.
    EXPECT_TRUE(CaPemCodec::privateKeyMatchesCertificate(
        CaPemCodec::readPrivateKey(CaPemCodec::encryptedPrivateKeyPem(key, passphrase), passphrase),
        selfSigned(key)));

    const AsymmetricKey& rsa2048 = testing::cachedRsaKey(2048);
    const AsymmetricKey ed25519 = testing::generateKey("ED25519", "");
    const util::X509Ptr edBuilder = testing::certificateBuilder(ed25519, "ed");
    X509_sign(edBuilder.get(), ed25519.get(), nullptr);
    for (const auto& [name, privateKey, certificate] :
         std::vector<std::tuple<std::string, AsymmetricKey, Certificate>>{
             {"RSA 2048", rsa2048, selfSigned(rsa2048)},
             {"Ed25519", ed25519, Certificate::fromX509(edBuilder.get())},
             {"no key", AsymmetricKey(), selfSigned(key)},
             {"no certificate", key, Certificate()},
         }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(
            failureChain([&] { CaPemCodec::privateKeyMatchesCertificate(privateKey, certificate); }).at(1),
            "Unable to compare private key and certificate");
    }
}

TEST_F(CaPemCodecTest, CertificatesReadAndWriteThroughTheCertificateCodec) {
    const Certificate certificate = selfSigned(key, "Root One");
    const auto path = dir / "sub" / "root-ca-cert.pem";
    CaPemCodec::writeCertificate(certificate, path);
    EXPECT_EQ(CaPemCodec::readCertificate(path), certificate);
    EXPECT_EQ(CaPemCodec::readCertificate(testing::readFile(path)), certificate);
    EXPECT_EQ(CaPemCodec::subjectDn(certificate), "CN=Root One");

    const std::string two =
        cert::x509::PemCodec::toPem(certificate) + cert::x509::PemCodec::toPem(certificate);
    EXPECT_THAT(failureChain([&] { CaPemCodec::readCertificate(two); }),
                ElementsAre("argument", "Unable to read certificate PEM",
                            "Certificate input must contain exactly one X.509 certificate: certificate PEM"));
    const std::string pem = testing::readFile(path);
    testing::writeFile(dir / "huge.pem",
                       pem + std::string(cert::x509::CertificateCodec::maximumFileSize, '\n'));
    for (const std::filesystem::path& unreadable :
         {dir / "none.pem", std::filesystem::path("/dev/zero"), dir / "huge.pem"}) {
        SCOPED_TRACE(unreadable.string());
        EXPECT_EQ(failureChain([&] { CaPemCodec::readCertificate(unreadable); }).at(1),
                  "Unable to read certificate: " + unreadable.string());
    }
    EXPECT_EQ(failureChain([&] { CaPemCodec::writeCertificate(Certificate(), path); }).at(0), "state");
}

}  // namespace
}  // namespace keldrow::cli::service::ca
