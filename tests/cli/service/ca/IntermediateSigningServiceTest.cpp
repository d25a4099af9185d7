/*
 * Exercises the signing of an Intermediate request with a Root from an encrypted backup, and the
 * writing of the certificate, its chain and the CSR file. The fixture creates a Root, encrypts it
 * into a backup and has the client report the same Root as the server's current one. sign()
 * decrypts the backup, checks origin, validity and fingerprint, asks the server for its Root,
 * checks the key pairing, signs, and writes two files. Tests disturb one of these inputs or the
 * file operations, then look at the failure chain, the client's journal and the directory listing.
 */
#include "cli/service/ca/IntermediateSigningService.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateFields.h"
#include "cert/x509/PemCodec.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/ca/CaCertificateGenerator.h"
#include "cli/service/ca/CaPemCodec.h"
#include "cli/service/ca/CaTestSupport.h"
#include "cli/service/ca/RootCaBackupEncoder.h"
#include "cli/service/ca/ServerCaTestSupport.h"
#include "support/Command.h"
#include "support/FakeClock.h"
#include "support/FakeRandomSource.h"
#include "support/FaultyFileOperations.h"
#include "support/KillWhileWriting.h"
#include "support/TempDirectory.h"
#include "util/OpenSsl.h"

namespace keldrow::cli::service::ca {
namespace {

using namespace testing;
using cert::api::contract::CertificateKeyAlgorithm;
using cert::x509::AsymmetricKey;
using cert::x509::CertificateCodec;
using cert::x509::CertificateFields;
using cert::x509::PemCodec;
using keldrow::testing::failureChain;
using keldrow::testing::openssl;
using util::Instant;

constexpr std::int64_t day = 86400;
constexpr std::string_view base = "https://pki.example";
const std::string requestId = "0e7c1b7a-4b52-4d0f-9a3e-2f2d3c4b5a69";

// The null cipher makes OpenSSL write the key unencrypted, which is the form the backup response
// carries before it is encrypted as a whole.
std::string plainKeyPem(const AsymmetricKey& key) {
    const util::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero and is freed with
    // the BIO. The text is therefore copied out by length before returning.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Passing two different keys gives a request whose signature does not match the public key in it;
// a proper request passes the same key twice.
std::string csrPem(const AsymmetricKey& subjectKey, const AsymmetricKey& signingKey) {
    return keldrow::testing::csrPem(subjectKey, signingKey, "keldrow-int-dev");
}

// Shared setup for signing. Members are initialised in declaration order, and later ones are built
// from earlier ones: start feeds clock, clock feeds the encoder, signer and service, and the
// service also takes decoder, authority and files. Reordering the declarations would hand
// unconstructed objects to constructors. The service sees changes made to files after
// construction, so a test can arm a fault at any point.
class IntermediateSigningServiceTest : public ::testing::Test {
  protected:
    IntermediateSigningServiceTest() {
        // The Root is valid from a minute before the clock's time, so signing falls inside its
        // validity. Its 3650 days far exceed the 730 days of an Intermediate, so by default the
        // Root does not shorten the Intermediate.
        root = generator.generateRoot("app-root", CertificateKeyAlgorithm::ECDSA_P256, start.plusSeconds(-60),
                                      start.plusSeconds(3650 * day));
        const auto key = keldrow::testing::p256Key();
        csr = csrPem(key, key);
        // Backup and server agree by default. A test that signs with another Root has to change
        // this too, or the Root is refused as out of date.
        f.client.root = serverRootOf(root.certificate);
    }

    // Scope and root id are the same as in backupOf, so the two sides differ only when their
    // certificates do.
    static contract::root::RootCertificateResponse serverRootOf(const cert::x509::Certificate& certificate) {
        contract::root::RootCertificateResponse response;
        response.scope = contract::scope::PkiScope("blue", "prod");
        response.rootId = util::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
        response.familyStatus = cert::api::contract::family::PkiFamilyStatus::READY;
        response.certificatePem = PemCodec::toPem(certificate);
        response.fingerprintSha256 = CertificateCodec::fingerprintSha256(certificate);
        return response;
    }

    // A backup of the root as the setup ceremony writes it.
    std::filesystem::path backupOf(const CaCertificateGenerator::GeneratedCertificate& material,
                                   std::string_view origin = base,
                                   std::optional<AsymmetricKey> key = std::nullopt,
                                   std::optional<std::string> fingerprint = std::nullopt) {
        // The last two parameters build inconsistent backups: key puts a foreign private key
        // beside the certificate, and fingerprint replaces the computed value in the metadata.
        // Left out, both are taken from material.
        contract::root::RootCaSetupResponse response;
        response.scope = contract::scope::PkiScope("blue", "prod");
        response.rootId = util::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
        response.rootCertificatePem = PemCodec::toPem(material.certificate);
        // The Intermediate fields repeat the Root's values, so only one certificate has to be
        // generated for a backup.
        response.intermediateCertificatePem = PemCodec::toPem(material.certificate);
        response.rootPrivateKeyPem = util::SecretString(plainKeyPem(key ? *key : material.keyPair));
        response.rootFingerprintSha256 =
            fingerprint.value_or(CertificateCodec::fingerprintSha256(material.certificate));
        response.intermediateFingerprintSha256 = response.rootFingerprintSha256;
        response.rootNotAfter = CertificateFields::notAfter(material.certificate);
        response.intermediateNotAfter = response.rootNotAfter;
        // The counter gives each backup of a test its own name. Backups live outside dir, so
        // outputs() does not list them.
        const auto path = backups / ("backup-" + std::to_string(++backupCount) + ".asc");
        keldrow::testing::writeFile(path, encoder.encrypt(response, *response.scope, origin, passphrase));
        return path;
    }

    // Written with the POSIX operations and not with files, so a fault armed for the service does
    // not hit the manifest. It can be called once per test, because writeNew refuses an existing
    // target.
    std::filesystem::path manifestFile() {
        return IntermediateSigningManifest::forRequest(requestId, csr)
            .writeNew(dir / "manifest.json", util::FileOperations::posix());
    }

    std::vector<std::string> outputs() { return keldrow::testing::listNames(dir.path()); }

    // Real time is used because the openssl command checks validity against the system clock. It
    // is cut to whole seconds because certificate times have no fractions, and the exact
    // comparisons of notAfter would otherwise fail.
    Instant start = Instant::ofEpochSecond(Instant::now().epochSecond());
    keldrow::testing::FakeClock clock{start};
    ServerCaFixture f;
    const CaCertificateGenerator generator{cert::api::identity::KeldrowCertificateIdentity::productUuidText};
    CaCertificateGenerator::GeneratedCertificate root;
    std::string csr;
    keldrow::testing::TempDirectory dir;
    keldrow::testing::TempDirectory backups;
    int backupCount = 0;
    const util::SecretString passphrase{"ABCDEFGHJKLMNPQRSTUVWXYZ"};
    RootCaBackupEncoder encoder{clock};
    RootCaBackupDecoder decoder{util::FileOperations::posix()};
    ApplicationRootAuthorityService authority{f.sessions, f.client};
    IntermediateCertificateSigner signer{cert::api::identity::KeldrowCertificateIdentity::productUuidText,
                                         clock};
    // Given to the service alone; tests set beforeStep or failAt on it to disturb a chosen step.
    keldrow::testing::FaultyFileOperations files;
    IntermediateSigningService service{decoder, authority, signer, files, clock};
};

TEST_F(IntermediateSigningServiceTest, SignsFromAManifestBesideItAndOpenSslAcceptsTheResult) {
    const auto backup = backupOf(root);
    // This overload takes no output paths: it derives both names from the request id and puts the
    // files in the manifest's directory.
    const auto result = service.sign(base, backup, manifestFile(), passphrase);

    const auto certificatePath = dir / ("intermediate-" + requestId + ".crt.pem");
    const auto chainPath = dir / ("intermediate-" + requestId + ".chain.pem");
    EXPECT_EQ(result.scope, contract::scope::PkiScope("blue", "prod"));
    EXPECT_EQ(result.signedIntermediate.requestId, requestId);
    EXPECT_EQ(result.signedIntermediate.certificatePath, certificatePath);
    EXPECT_EQ(result.signedIntermediate.chainPath, chainPath);
    EXPECT_EQ(outputs(),
              (std::vector<std::string>{"intermediate-" + requestId + ".chain.pem",
                                        "intermediate-" + requestId + ".crt.pem", "manifest.json"}));
    // The chain is the Root alone, encoded afresh.
    EXPECT_EQ(keldrow::testing::readFile(chainPath), PemCodec::toPem(root.certificate));
    const auto issued = CaPemCodec::readCertificate(keldrow::testing::readFile(certificatePath));
    EXPECT_EQ(result.signedIntermediate.fingerprintSha256, CertificateCodec::fingerprintSha256(issued));
    // The lifetime counts from the clock's time, so the expected end is start plus 730 days, both
    // in the result and in the certificate itself.
    EXPECT_EQ(result.signedIntermediate.notAfter, start.plusSeconds(730 * day));
    EXPECT_EQ(CertificateFields::notAfter(issued), start.plusSeconds(730 * day));

    // The chain file holds just the Root, so it can serve as the trust anchor for verifying the
    // new certificate.
    EXPECT_EQ(openssl({"verify", "-CAfile", chainPath.string(), certificatePath.string()}),
              certificatePath.string() + ": OK\n");
    // The searched text follows the layout of openssl's output, including the line break and
    // indentation after each extension name. A path length of 0 means that no further CA may
    // follow below this Intermediate.
    const auto text = openssl({"x509", "-in", certificatePath.string(), "-noout", "-text"});
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Subject: CN = keldrow-int-dev"), std::string::npos);
    // The one server contact: the current Root of the backup's scope.
    EXPECT_EQ(f.client.journal, (std::vector<std::string>{"root token-1 blue/prod"}));
}

// The Root ends after 10 days and a normal Intermediate after 730, so the earlier date wins and
// the certificate ends together with its Root.
TEST_F(IntermediateSigningServiceTest, TheIntermediateNeverOutlivesItsRoot) {
    const auto shortRoot = generator.generateRoot("short-root", CertificateKeyAlgorithm::ECDSA_P256,
                                                  start.plusSeconds(-60), start.plusSeconds(10 * day));
    // The server must report the short Root as current, or signing would stop at the comparison
    // with the server's Root.
    f.client.root = serverRootOf(shortRoot.certificate);
    const auto result = service.sign(base, backupOf(shortRoot), manifestFile(), passphrase);
    EXPECT_EQ(result.signedIntermediate.notAfter, CertificateFields::notAfter(shortRoot.certificate));
}

TEST_F(IntermediateSigningServiceTest, AnUnfitBackupRootOrRequestWritesNothing) {
    // Valid from 20 to 10 days before the clock's time, so it has lapsed by the time of signing.
    const auto expired = generator.generateRoot("old-root", CertificateKeyAlgorithm::ECDSA_P256,
                                                start.plusSeconds(-20 * day), start.plusSeconds(-10 * day));
    const auto other = generator.generateRoot("other-root", CertificateKeyAlgorithm::ECDSA_P256,
                                              start.plusSeconds(-60), start.plusSeconds(3650 * day));
    struct Case {
        std::string name;
        // Called inside the loop, so each backup is built under its own trace and in its own
        // round.
        std::function<std::filesystem::path()> backup;
        std::string baseUrl;
        std::vector<std::string> failure;  // leading part of the chain
        // Tells on which side of the server contact a check sits. Origin, validity and fingerprint
        // are settled locally and refuse with an empty journal; the key pairing and the comparison
        // with the current Root come after the request.
        bool asksServer;
    };
    // In the first case the backup names port 443 and the base URL names none. Both are the same
    // https origin, so the run gets past the origin check and reaches the server, whereas port
    // 8443 is refused without any contact.
    const std::vector<Case> cases{
        {"origin with its default port",
         [&] { return backupOf(root, "https://pki.example:443"); },
         std::string(base),
         {},
         true},
        {"other host",
         [&] { return backupOf(root, "https://other.example"); },
         std::string(base),
         {"argument", "Root CA backup origin does not match the selected backend origin"},
         false},
        {"other port",
         [&] { return backupOf(root); },
         "https://pki.example:8443",
         {"argument", "Root CA backup origin does not match the selected backend origin"},
         false},
        {"expired root",
         [&] { return backupOf(expired); },
         std::string(base),
         {"argument", "Root certificate is not valid for signing"},
         false},
        {"fingerprint metadata",
         [&] { return backupOf(root, base, std::nullopt, std::string(64, 'a')); },
         std::string(base),
         {"argument", "Root certificate fingerprint does not match backup metadata"},
         false},
        {"key of another root",
         [&] { return backupOf(root, base, other.keyPair); },
         std::string(base),
         {"argument", "Root private key does not match Root certificate"},
         true},
        // The server has moved on to another Root.
        {"replaced root",
         [&] { return backupOf(other); },
         std::string(base),
         {"state",
          "The selected signing Root is out of date. Its public fingerprint is " +
              CertificateCodec::fingerprintSha256(other.certificate) + ", while the current server Root is " +
              CertificateCodec::fingerprintSha256(root.certificate) + ". No Intermediate was created."},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldrow::testing::TempDirectory out;
        // The client is shared by all cases, so an old entry would look like a contact made by the
        // next one.
        f.client.journal.clear();
        // Built outside the lambda, so a failure to create the backup cannot pass for a refusal by
        // sign().
        const auto backup = c.backup();
        auto failure = failureChain([&] {
            service.sign(c.baseUrl, backup, IntermediateSigningManifest::forRequest(requestId, csr),
                         out / "int.crt.pem", out / "int.chain.pem", passphrase);
        });
        failure.resize(std::min(failure.size(), c.failure.size()));
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(!f.client.journal.empty(), c.asksServer);
        // Only a refused case must leave the directory empty.
        if (!c.failure.empty()) {
            EXPECT_TRUE(keldrow::testing::listNames(out.path()).empty());
        }
    }
}

// A backup holding another Root's key is refused by the pairing check, after
// the server check and before the signer draws a serial, with an argument error
// of its own; the signer would refuse the same key too, but later and as a
// signing failure.
TEST_F(IntermediateSigningServiceTest, AKeyOfAnotherRootIsRefusedBeforeTheSignerIsAsked) {
    const auto other = generator.generateRoot("other-root", CertificateKeyAlgorithm::ECDSA_P256,
                                              start.plusSeconds(-60), start.plusSeconds(3650 * day));
    // Counts the draws made for serial numbers, which shows whether the signer got as far as
    // preparing a certificate.
    const keldrow::testing::FakeRandomSource serials;
    const IntermediateCertificateSigner countingSigner{
        cert::api::identity::KeldrowCertificateIdentity::productUuidText, clock, serials};
    // Shares everything with the fixture's service except the signer, so the count belongs to this
    // test's calls.
    IntermediateSigningService signing{decoder, authority, countingSigner, files, clock};
    const auto backup = backupOf(root, base, other.keyPair);

    EXPECT_EQ(failureChain([&] {
                  signing.sign(base, backup, IntermediateSigningManifest::forRequest(requestId, csr),
                               dir / "int.crt.pem", dir / "int.chain.pem", passphrase);
              }),
              (std::vector<std::string>{"argument", "Root private key does not match Root certificate"}));
    EXPECT_EQ(serials.drawn(), 0u);
    // The journal entry shows that the server was asked before the key was refused.
    EXPECT_EQ(f.client.journal, (std::vector<std::string>{"root token-1 blue/prod"}));
    EXPECT_TRUE(outputs().empty());

    // Calls the signer directly with the same mismatched key, to show that its own refusal looks
    // different and comes after a serial has been drawn.
    const auto signedByTheSigner = failureChain([&] {
        countingSigner.signIntermediate(csr, root.certificate, other.keyPair, "ecdsa-p256", 730,
                                        CertificateFields::notAfter(root.certificate));
    });
    // A fatal check, because the next lines index into the list.
    ASSERT_GE(signedByTheSigner.size(), 3u);  // with the signer's own cause
    EXPECT_EQ(signedByTheSigner[0], "state");
    EXPECT_EQ(signedByTheSigner[1], "Unable to sign intermediate CSR");
    EXPECT_GT(serials.drawn(), 0u);
}

TEST_F(IntermediateSigningServiceTest, WrongPassphraseOrBadRequestWritesNothing) {
    const auto backup = backupOf(root);
    const auto key = keldrow::testing::p256Key();
    // The request holds one key and is signed by another, so its signature cannot be verified.
    const auto badSignature = csrPem(key, keldrow::testing::p256Key());
    // The wrong passphrase has 24 characters, as many as the right one, so its length cannot give
    // it away and the refusal comes from the decryption.
    EXPECT_EQ(failureChain([&] {
                  service.sign(base, backup, IntermediateSigningManifest::forRequest(requestId, csr),
                               dir / "a.pem", dir / "b.pem", util::SecretString("WRONGWRONGWRONGWRONGWRON"));
              }).at(1),
              "Unable to decrypt Root CA backup");
    EXPECT_EQ(failureChain([&] {
                  service.sign(base, backup, IntermediateSigningManifest::forRequest(requestId, badSignature),
                               dir / "a.pem", dir / "b.pem", passphrase);
              }).at(0),
              "argument");
    // forRequest is called inside the lambda, so the refusal is caught whether it comes from there
    // or from sign().
    EXPECT_EQ(failureChain([&] {
                  service.sign(base, backup, IntermediateSigningManifest::forRequest("nope", csr),
                               dir / "a.pem", dir / "b.pem", passphrase);
              }).at(1),
              "Manifest requestId must be a UUID");
    // All three attempts used a manifest in memory, so the directory must be completely empty and
    // not just lack outputs.
    EXPECT_TRUE(outputs().empty());
}

TEST_F(IntermediateSigningServiceTest, ExistingOutputsAreNeverTouchedAndAPartialWriteIsUndone) {
    const auto backup = backupOf(root);
    const auto manifest = manifestFile();
    const auto first = service.sign(base, backup, manifest, passphrase).signedIntermediate;
    const std::string certificate = keldrow::testing::readFile(first.certificatePath);
    const std::string chain = keldrow::testing::readFile(first.chainPath);
    // The same manifest leads to the same two names, so the second run meets its own earlier
    // outputs. The certificate is the one named in the refusal.
    EXPECT_EQ(failureChain([&] { service.sign(base, backup, manifest, passphrase); }),
              (std::vector<std::string>{
                  "argument", "Refusing to overwrite existing output: " + first.certificatePath.string()}));
    // Signing again would change the bytes, at least in the serial and the signature, so equal
    // content proves that the file was left alone.
    EXPECT_EQ(keldrow::testing::readFile(first.certificatePath), certificate);
    EXPECT_EQ(keldrow::testing::readFile(first.chainPath), chain);

    // An existing chain: the certificate written just before is removed again.
    keldrow::testing::TempDirectory out;
    keldrow::testing::writeFile(out / "int.chain.pem", "theirs");
    const auto inMemory = IntermediateSigningManifest::forRequest(requestId, csr);
    EXPECT_EQ(failureChain([&] {
                  service.sign(base, backup, inMemory, out / "int.crt.pem", out / "int.chain.pem",
                               passphrase);
              }).at(1),
              "Refusing to overwrite existing output: " + (out / "int.chain.pem").string());
    // Neither the certificate nor a staging file may remain beside the foreign chain.
    EXPECT_EQ(keldrow::testing::listNames(out.path()), (std::vector<std::string>{"int.chain.pem"}));
    EXPECT_EQ(keldrow::testing::readFile(out / "int.chain.pem"), "theirs");

    // A chain that appears during the move is not replaced either, and a
    // failed move leaves no temporary sibling.
    keldrow::testing::TempDirectory raced;
    // The path given to the hook is the staging file, whose name is a dot, the target's name,
    // another dot and a suffix. The prefix test therefore picks the move of the chain and lets the
    // certificate's move pass.
    files.beforeStep = [&](keldrow::testing::FileStep step, const std::filesystem::path& path) {
        if (step == keldrow::testing::FileStep::MOVE_NO_REPLACE &&
            path.filename().string().starts_with(".int.chain.pem.")) {
            keldrow::testing::writeFile(raced / "int.chain.pem", "late");
        }
    };
    EXPECT_EQ(failureChain([&] {
                  service.sign(base, backup, inMemory, raced / "int.crt.pem", raced / "int.chain.pem",
                               passphrase);
              }).at(1),
              "Refusing to overwrite existing output: " + (raced / "int.chain.pem").string());
    // The chain written by the hook is the only file left: the certificate is withdrawn along with
    // the staging files.
    EXPECT_EQ(keldrow::testing::listNames(raced.path()), (std::vector<std::string>{"int.chain.pem"}));
    EXPECT_EQ(keldrow::testing::readFile(raced / "int.chain.pem"), "late");

    files.beforeStep = nullptr;
    // The failure names the certificate because it is staged first, although the chain is the
    // first to be moved to its final name.
    files.failAt(keldrow::testing::FileStep::WRITE_TEMPORARY, std::errc::no_space_on_device);
    keldrow::testing::TempDirectory full;
    EXPECT_EQ(failureChain([&] {
                  service.sign(base, backup, inMemory, full / "int.crt.pem", full / "int.chain.pem",
                               passphrase);
              }).at(1),
              "Unable to write signing output: " + (full / "int.crt.pem").string());
    EXPECT_TRUE(keldrow::testing::listNames(full.path()).empty());
}

// Files get the usual 0666 reduced by the umask: 0644 under 022 and 0600 under 077. A staging file
// created with a private mode and moved unchanged would show up as 0600 in the first round.
TEST_F(IntermediateSigningServiceTest, TheManifestAndTheOutputsAreReadableAsTheUmaskAllows) {
    const auto backup = backupOf(root);
    for (const mode_t mask : {022, 077}) {
        SCOPED_TRACE("umask 0" + std::to_string(mask));
        // Has to be in force before the manifest is written, because that file is checked along
        // with the outputs.
        const keldrow::testing::ScopedUmask scoped(mask);
        // std::to_string prints decimal, so the directories are named umask18 and umask63.
        // Separate directories are needed because the outputs have the same names in both rounds
        // and are not replaced.
        const auto directory = dir / ("umask" + std::to_string(mask));
        const auto manifest = IntermediateSigningManifest::forRequest(requestId, csr)
                                  .writeNew(directory / "manifest.json", util::FileOperations::posix());
        const auto outputs = service.sign(base, backup, manifest, passphrase).signedIntermediate;
        service.writeCsrFile(directory / "int.csr.pem", csr, "Unable to write CSR file: ");
        for (const auto& path :
             {manifest, outputs.certificatePath, outputs.chainPath, directory / "int.csr.pem"}) {
            EXPECT_EQ(keldrow::testing::permissionsOf(path),
                      static_cast<std::filesystem::perms>(0666 & ~mask))
                << path;
        }
    }
}

// A CSR output may replace an existing file only if that file holds one certificate request and
// nothing else. This keeps a mistyped path from destroying a backup, a key or a certificate.
TEST_F(IntermediateSigningServiceTest, ACsrOutputReplacesOnlyAnEarlierRequest) {
    // The two keys differ, so the signature does not match. The file still counts as an earlier
    // request, which shows that the signature is not part of the test for replacing.
    const std::string earlier = csrPem(keldrow::testing::p256Key(), keldrow::testing::p256Key());
    const std::string key = plainKeyPem(keldrow::testing::p256Key());
    // The same request under the label NEW CERTIFICATE REQUEST, which OpenSSL also reads as a
    // request. Both armour lines have to change, since they must carry the same label.
    std::string newStyle = earlier;
    for (const std::string line : {"BEGIN", "END"}) {
        const std::string from = "-----" + line + " CERTIFICATE REQUEST-----";
        newStyle.replace(newStyle.find(from), from.size(), "-----" + line + " NEW CERTIFICATE REQUEST-----");
    }
    struct Case {
        std::string name;
        std::optional<std::string> existing;  // none: nothing there
        bool replaced;
    };
    // Blank lines around a request are tolerated, but a second PEM block is not, whether it comes
    // before or after. In the damaged case, find('\n') is the end of the BEGIN line, so adding 5
    // hits the fifth character of the body, and '*' is not a base64 character. An empty file is
    // refused as well, since it is no request.
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, true},
        {"an earlier request", "\n" + earlier + "\n", true},
        {"an earlier request, old label", newStyle, true},
        {"a Root backup", "-----BEGIN PGP MESSAGE-----\n\nhQEM\n-----END PGP MESSAGE-----\n", false},
        {"a request and a key", earlier + key, false},
        {"a key before a request", key + earlier, false},
        {"a certificate", PemCodec::toPem(root.certificate), false},
        {"a request with damaged armour", std::string(earlier).replace(earlier.find('\n') + 5, 1, "*"),
         false},
        {"an empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name serves as a directory, so every case has its own target. In the first case
        // that directory does not exist either: the check must accept this and the write must
        // create it.
        const auto path = dir / "out" / c.name / "int.csr.pem";
        if (c.existing) {
            keldrow::testing::writeFile(path, *c.existing);
        }
        if (c.replaced) {
            EXPECT_NO_THROW(service.requireCsrOutput(path));
            service.writeCsrFile(path, csr, "Unable to write CSR file: ");
            EXPECT_EQ(keldrow::testing::readFile(path), csr);
            // The replacement must not leave a staging file or a copy of the earlier request.
            EXPECT_EQ(keldrow::testing::listNames(path.parent_path()),
                      std::vector<std::string>{"int.csr.pem"});
            continue;
        }
        const std::vector<std::string> refusal = {
            "state",
            "Refusing to replace an existing file that is not a certificate request: " + path.string()};
        // The check can run on its own ahead of other work, and writeCsrFile repeats it. Both give
        // the same chain, without the "Unable to write" prefix, which belongs to failures of the
        // write.
        EXPECT_EQ(failureChain([&] { service.requireCsrOutput(path); }), refusal);
        EXPECT_EQ(failureChain([&] { service.writeCsrFile(path, csr, "Unable to write CSR file: "); }),
                  refusal);
        EXPECT_EQ(keldrow::testing::readFile(path), *c.existing);
    }
    std::filesystem::create_directories(dir / "links");
    std::filesystem::create_symlink(dir / "nowhere", dir / "links" / "dangling.pem");
    // Neither a link to a missing file nor a directory is a certificate request, so both are
    // refused although there is no file content to lose.
    for (const auto& path : {dir / "links" / "dangling.pem", dir / "links"}) {
        SCOPED_TRACE(path.string());
        // Caught by hand because the reason and the suggested next action are not part of the list
        // that failureChain returns.
        try {
            service.requireCsrOutput(path);
            ADD_FAILURE() << "accepted";
        } catch (const failure::CliUserMessageException& e) {
            EXPECT_EQ(e.reason(), failure::CliFailureReason::USER_INPUT);
            EXPECT_EQ(e.nextAction(), "Name a new file, or an earlier CSR, with --csr-out.");
        }
    }
    // The dangling link was not followed to create its target.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

    // A file that appears after the check is not replaced either.
    const auto raced = dir / "raced" / "int.csr.pem";
    // Passes because nothing is there yet. The hook then creates the file between this check and
    // the final move, so the move itself has to refuse.
    service.requireCsrOutput(raced);
    files.beforeStep = [&](keldrow::testing::FileStep step, const std::filesystem::path&) {
        if (step == keldrow::testing::FileStep::MOVE_NO_REPLACE) {
            keldrow::testing::writeFile(raced, "backup");
        }
    };
    EXPECT_EQ(failureChain([&] { service.writeCsrFile(raced, csr, "Unable to write CSR file: "); }).at(1),
              "Refusing to replace an existing file that is not a certificate request: " + raced.string());
    // The other file stays alone: the staged request is removed after the refused move.
    EXPECT_EQ(keldrow::testing::listNames(raced.parent_path()), std::vector<std::string>{"int.csr.pem"});
    EXPECT_EQ(keldrow::testing::readFile(raced), "backup");
}

TEST_F(IntermediateSigningServiceTest, AKilledSigningLeavesBothOutputsOrNeither) {
    const auto backup = backupOf(root);
    const auto manifest = IntermediateSigningManifest::forRequest(requestId, csr);
    const std::string chain = PemCodec::toPem(root.certificate);
    // Verifies only the signature, with the Root's public key. X509_verify returns 1 for a match
    // and 0 or a negative value otherwise, hence the comparison with 1.
    const auto signedByRoot = [&](const std::filesystem::path& path) {
        const auto issued = CaPemCodec::readCertificate(keldrow::testing::readFile(path));
        return X509_verify(issued.x509(), X509_get0_pubkey(root.certificate.x509())) == 1;
    };
    // check() counts the states it meets, so the test can tell afterwards which of them really
    // occurred.
    int both = 0;
    int betweenTheMoves = 0;
    const auto sign = [&](const std::filesystem::path& run) {
        service.sign(base, backup, manifest, run / "int.crt.pem", run / "int.chain.pem", passphrase);
    };
    // Accepts three states after a kill: no output, both outputs, or the chain with the
    // certificate still staged. A certificate without its chain is an error, because the chain is
    // moved first.
    const auto check = [&](const std::filesystem::path& run, bool last) {
        const bool hasCertificate = std::filesystem::exists(run / "int.crt.pem");
        const bool hasChain = std::filesystem::exists(run / "int.chain.pem");
        std::vector<std::string> staged;
        for (const auto& name : keldrow::testing::listNames(run)) {
            if (name != "int.crt.pem" && name != "int.chain.pem") {
                // Only a hidden staging file may stay beside the outputs.
                EXPECT_TRUE(name.starts_with(".") && name.ends_with(".tmp")) << name;
                staged.push_back(name);
            }
        }
        if (hasChain) {
            EXPECT_EQ(keldrow::testing::readFile(run / "int.chain.pem"), chain);
        }
        if (hasCertificate) {
            EXPECT_TRUE(hasChain) << "a certificate without its chain";
            EXPECT_TRUE(signedByRoot(run / "int.crt.pem"));
            ++both;
        } else if (hasChain) {
            // Two names cannot appear in one step: the chain goes first and
            // the certificate, complete and staged, follows in the next one.
            ASSERT_EQ(staged.size(), 1u) << "a chain without a staged certificate";
            // staged has exactly one entry here, because the ASSERT above leaves the lambda
            // otherwise.
            EXPECT_TRUE(staged[0].starts_with(".int.crt.pem."));
            // The staged certificate must already be complete and signed, since only its renaming
            // was still to come.
            EXPECT_TRUE(signedByRoot(run / staged[0]));
            ++betweenTheMoves;
        }
        if (!last) {
            return;
        }
        // The next run refuses what is there and writes both where nothing is.
        if (hasCertificate || hasChain) {
            // The certificate's path is checked before the chain's, so it is the one named when
            // both exist. After a kill between the moves only the chain is there to be named.
            const auto taken = run / (hasCertificate ? "int.crt.pem" : "int.chain.pem");
            EXPECT_EQ(failureChain([&] {
                          service.sign(base, backup, manifest, run / "int.crt.pem", run / "int.chain.pem",
                                       passphrase);
                      }),
                      (std::vector<std::string>{"argument",
                                                "Refusing to overwrite existing output: " + taken.string()}));
        } else {
            // Staging files left by the killed run may still be here and must not block the new
            // one.
            service.sign(base, backup, manifest, run / "int.crt.pem", run / "int.chain.pem", passphrase);
            EXPECT_EQ(keldrow::testing::readFile(run / "int.chain.pem"), chain);
            EXPECT_TRUE(signedByRoot(run / "int.crt.pem"));
        }
    };
    const int killed = keldrow::testing::killWhileCreating(100, dir.path(), sign, check);
    EXPECT_GE(killed, keldrow::testing::minimumKills);
    // At least one run must have got as far as both files, or the checks of their content would
    // never have been reached.
    EXPECT_GT(both, 0);
    // Recorded and not asserted, because whether a random kill lands between the moves depends on
    // timing.
    RecordProperty("killsBetweenTheMoves", betweenTheMoves);

    // Random kills seldom fall between the two moves: one that does, on purpose.
    keldrow::testing::TempDirectory between;
    // The child gets its own copy of the fixture, so the hook set there does not affect files in
    // the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Fires before the certificate's move, when the chain already has its final name. SIGKILL
        // cannot be caught, so no cleanup code runs in the child.
        files.beforeStep = [](keldrow::testing::FileStep step, const std::filesystem::path& path) {
            if (step == keldrow::testing::FileStep::MOVE_NO_REPLACE &&
                path.filename().string().starts_with(".int.crt.pem.")) {
                ::raise(SIGKILL);
            }
        };
        // Reached past sign() only if the kill did not happen. Exceptions are swallowed and _exit
        // skips the destructors and exit handlers, so the child neither continues the test nor
        // removes directories that the parent still uses.
        try {
            sign(between.path());
        } catch (...) {
        }
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An ordinary exit, such as the child's code 3, means that the hook never fired and there is
    // no state to check.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const int random = betweenTheMoves;
    // Passing true for last also runs the follow-up signing, which must refuse because of the
    // chain left behind.
    check(between.path(), true);
    // Exactly one more than the random runs gave proves that the child died between the two moves.
    EXPECT_EQ(betweenTheMoves, random + 1);
}

}  // namespace
}  // namespace keldrow::cli::service::ca
