/*
 * Drives the local CA service through create, import, describe, list, holds and clear, on top of
 * the real file-system storage in a temporary home directory. The fixture shares one storage,
 * clock and passphrase, and tests often compare a snapshot of the home before and after a refused
 * call to show that nothing changed. Services built over a second storage on the same home inject
 * kills, signals and lock probes at chosen file steps. The plain service then looks at what is
 * left and must be able to finish or repeat the work. A directory and its catalog record cannot
 * change in one step, so these tests fix the order: a create puts the directory in place before
 * the record, and a remove drops the record before the directory.
 */
#include "cli/service/ca/LocalCaService.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "cli/config/CliConfigurationDefaults.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/ca/CaCertificateGenerator.h"
#include "cli/service/ca/CaPemCodec.h"
#include "cli/service/ca/FileSystemLocalCaStorage.h"
#include "cli/service/ca/PassphraseVerifier.h"
#include "support/FailureMessage.h"
#include "support/FakeClock.h"
#include "support/FaultyFileOperations.h"
#include "support/Interrupted.h"
#include "support/KillWhileWriting.h"
#include "support/LockProbe.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {
namespace {

using cert::api::contract::scope::PkiScope;
using client::tls::origin::TlsOrigin;
using model::ca::LocalCaProvenance;
using model::ca::LocalCaRecord;
using testing::TempDirectory;

using testing::messageOf;

// The tree under a directory, each entry with its bytes (files) or kind.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    // A home that was not created yet gives an empty map. Comparing two snapshots therefore also
    // catches a refused call that created it.
    if (!std::filesystem::exists(root)) {
        return out;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto rel = std::filesystem::relative(entry.path(), root).string();
        // The link test has to come first, because is_regular_file follows links and would report
        // a link to a file as that file.
        out[rel] = entry.is_symlink()        ? "link"
                   : entry.is_regular_file() ? testing::readFile(entry.path())
                                             : "dir";
    }
    return out;
}

// Fixture with one service over a home directory inside the temporary directory. Certificates to
// import are written beside the home, not in it, so they do not show up in its snapshots.
class LocalCaServiceTest : public ::testing::Test {
  protected:
    // Leaves the storage implementation, the root path and the environment unset, so that the
    // defaults apply. The team is what tests vary to get a scope of their own.
    CaStorageRequest request(std::string team = "default", std::string origin = "https://pki.example") {
        return CaStorageRequest(std::nullopt, std::nullopt, {}, PkiScope(team, std::nullopt),
                                TlsOrigin::normalize(origin));
    }
    std::filesystem::path scopeDirectory(std::string team = "default") {
        return storage.resolveRootDirectory(request(team));
    }
    // Creates in the default scope with the fixture's passphrase, so a later describe can open the
    // key with the same one.
    LocalCaRecord create(std::string name, std::optional<std::string> algorithm = std::nullopt) {
        return service.create({std::move(name), std::move(algorithm), request(), passphrase});
    }
    // A self-signed certificate made from a builder, with the key that signed it.
    struct Root {
        cert::x509::Certificate certificate;
        cert::x509::AsymmetricKey key;
        std::filesystem::path certificatePath;
        std::filesystem::path keyPath;
    };
    Root writeRoot(const std::string& stem, const std::function<void(X509*)>& adjust) {
        Root root;
        root.key = testing::p256Key();
        const auto builder = testing::certificateBuilder(root.key, stem);
        // Valid from an hour ago, so that a slow run's clock is never before it.
        X509_gmtime_adj(X509_getm_notBefore(builder.get()), -3600);
        // The adjustment runs after the default start date, so it may override that date, and
        // before signing, because a later change would break the signature.
        adjust(builder.get());
        root.certificate = testing::sign(builder.get(), root.key);
        root.certificatePath = dir / (stem + ".crt");
        root.keyPath = dir / (stem + ".key");
        CaPemCodec::writeCertificate(root.certificate, root.certificatePath);
        // The key is encrypted with the same passphrase that the import requests pass on, so an
        // import can open it.
        CaPemCodec::writeEncryptedPrivateKey(root.key, passphrase, root.keyPath);
        return root;
    }
    // Adds basic constraints and key usage from OpenSSL's text notation. A null value leaves that
    // extension out altogether, which is a different case from one that is present and denies the
    // use.
    static void caExtensions(X509* builder, const char* basic, const char* usage) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // The builder is given as both issuer and subject, because the certificate is self-signed.
        X509V3_set_ctx(&context, builder, builder, nullptr, nullptr, 0);
        for (const auto& [nid, value] : {std::pair{NID_basic_constraints, basic}, {NID_key_usage, usage}}) {
            if (value != nullptr) {
                X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
                // The position -1 appends the extension. X509_add_ext stores a copy, so the
                // original still has to be freed here.
                X509_add_ext(builder, extension, -1);
                X509_EXTENSION_free(extension);
            }
        }
    }
    // Returns the message of a refused import and checks on the way that the refusal changed
    // nothing in the home.
    std::string importRefusal(const Root& root) {
        const auto before = snapshot(dir / "home");
        const auto message = messageOf([&] {
            service.importFromFiles({std::string("imported"), root.certificatePath.string(),
                                     root.keyPath.string(), request(), passphrase});
        });
        EXPECT_EQ(snapshot(dir / "home"), before);
        return message;
    }

    // Runs `change` in a child through a service whose file seam kills it with
    // SIGKILL at the `occurrence`-th step of kind `step`, and waits for that.
    void killedAt(testing::FileStep step, int occurrence,
                  const std::function<void(const LocalCaService&)>& change) {
        const pid_t child = ::fork();
        // A failed assertion here just returns from this helper. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE so that their test stops as well.
        ASSERT_GE(child, 0);
        if (child == 0) {
            testing::FaultyFileOperations files;
            int seen = 0;
            files.beforeStep = [&](testing::FileStep taken, const std::filesystem::path&) {
                // The counter moves on for steps of the wanted kind alone, because the first
                // comparison short-circuits. With occurrence 3, two such steps go through and the
                // process dies before the third one is carried out.
                if (taken == step && ++seen == occurrence) {
                    ::raise(SIGKILL);
                }
            };
            // The child works on the same home directory as the fixture's storage, so the parent
            // can examine what the kill left behind.
            const FileSystemLocalCaStorage killed((dir / "home").string(), files);
            // An exception must not travel on into the child's copy of the test runner. It ends in
            // _exit(3) like a change that ran to its end, and _exit runs no destructors, so the
            // child does not delete the temporary directory the parent still needs.
            try {
                change(LocalCaService{{killed}, generator, verifier, clock});
            } catch (...) {
            }
            ::_exit(3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that exited normally did not reach the chosen step, so the scenario was not set
        // up and the checks after it would mean nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // Members are initialised in the order of their declaration. The storage needs the directory,
    // and the service needs the storage, generator, verifier and clock, so they have to stay in
    // this order.
    TempDirectory dir;
    // A leap day with a fraction of a second, chosen so that calendar arithmetic and rounding both
    // show in the results.
    testing::FakeClock clock{util::Instant::parse("2028-02-29T12:00:00.250Z")};
    FileSystemLocalCaStorage storage{(dir / "home").string()};
    CaCertificateGenerator generator{config::productIdentityUuidText()};
    PassphraseVerifier verifier;
    LocalCaService service{{storage}, generator, verifier, clock};
    util::SecretString passphrase{"correct horse"};
};

TEST_F(LocalCaServiceTest, CreateStoresANormalisedRootForTenCalendarYears) {
    // The padding and capitals are there to be removed: both values are trimmed and lower-cased
    // before they are stored.
    const LocalCaRecord record = create(" Team-Root ", " ECDSA-P384 ");
    EXPECT_EQ(record.name(), "team-root");
    EXPECT_EQ(record.algorithm(), "ecdsa-p384");
    EXPECT_EQ(record.createdAtUtc(), "2028-02-29T12:00:00.250Z");
    EXPECT_EQ(record.provenance(), LocalCaProvenance::LOCAL_CREATED);
    EXPECT_EQ(record.passphraseVerifier()->size(), 90u);
    EXPECT_EQ(record.certificatePath(), (scopeDirectory() / "team-root" / "root-ca-cert.pem").string());

    const auto details = service.describe({std::string("TEAM-ROOT"), request(), passphrase});
    // The certificate starts a minute before the clock's 12:00 and drops the fraction, while the
    // record's creation time keeps its milliseconds.
    EXPECT_EQ(details.notBeforeUtc, "2028-02-29T11:59:00Z");
    // Ten years after 29 February 2028 falls in a year without that day, so the end moves to the
    // 28th. Counting 3650 days instead would end the certificate earlier, because of the leap days
    // in between.
    EXPECT_EQ(details.notAfterUtc, "2038-02-28T12:00:00Z");
    // The signature hash follows the size of the key: P-384 goes with SHA-384.
    EXPECT_EQ(details.certSignatureAlgorithm, "SHA384withECDSA");
    EXPECT_TRUE(details.keyMatchChecked);
    EXPECT_TRUE(details.privateKeyMatchesCertificate);
    EXPECT_EQ(details.fingerprintSha256, record.fingerprintSha256());
    EXPECT_EQ(service.list(request()), std::vector<LocalCaRecord>{record});
    // Without a requested algorithm the service falls back to P-256.
    EXPECT_EQ(create("plain").algorithm(), "ecdsa-p256");
}

TEST_F(LocalCaServiceTest, RefusalsBeforeAnythingIsWritten) {
    // One CA exists already, so the snapshot has content that could be damaged and the check for a
    // taken name has something to find.
    create("taken-root");
    const auto before = snapshot(dir / "home");
    // Returns the message of a create with the given inputs. The passphrase is a plain string here
    // so that its length can be seen at each call.
    const auto refuse = [&](std::optional<std::string> name, std::optional<std::string> algorithm,
                            std::string secret, std::string implementation = "fs") {
        return messageOf([&] {
            service.create({std::move(name), std::move(algorithm),
                            CaStorageRequest(implementation, std::nullopt, {}, PkiScope::defaults(),
                                             TlsOrigin::normalize("https://pki.example")),
                            util::SecretString(std::move(secret))});
        });
    };
    EXPECT_EQ(refuse(std::nullopt, std::nullopt, "12345678"), "CA name is required");
    EXPECT_EQ(refuse(std::string("  "), std::nullopt, "12345678"), "CA name is required");
    // Spaces around a name are trimmed, but spaces inside it break the pattern. The 65-character
    // name fails on length alone.
    EXPECT_EQ(refuse(std::string("a b c"), std::nullopt, "12345678"), "CA name must match [a-z0-9._-]{3,64}");
    EXPECT_EQ(refuse(std::string(65, 'a'), std::nullopt, "12345678"), "CA name must match [a-z0-9._-]{3,64}");
    // Names that could take the place of the scope's own files.
    for (const std::string reserved : {"catalog.json", " Catalog.JSON ", "catalog.json.tmp", ".catalog.lock",
                                       ".catalog.json.a1b2c3.tmp", ".corp-root.a1b2c3"}) {
        SCOPED_TRACE(reserved);
        // These names satisfy the general pattern, so they need a check of their own. It runs on
        // the trimmed, lower-case form, and that form is what the message shows.
        const std::string normalized = util::toLowerCase(util::trim(reserved));
        EXPECT_EQ(refuse(reserved, std::nullopt, "12345678"),
                  "CA name " + normalized + " is reserved for the CA catalog's own files");
    }
    // Seven characters are one too few. The eight-character passphrase in the other calls is the
    // shortest that is accepted.
    EXPECT_EQ(refuse(std::string("root"), std::nullopt, "1234567"),
              "Passphrase is required and must be at least 8 characters");
    EXPECT_EQ(refuse(std::string("root"), std::string("ed25519"), "12345678"),
              "Unsupported certificate key algorithm: ed25519");
    // The implementation name is trimmed and lower-cased before it is looked up and reported.
    EXPECT_EQ(refuse(std::string("root"), std::nullopt, "12345678", " Vault "),
              "Unsupported CA storage implementation: vault");
    // The name is compared after normalising, so other capitals do not get around the existing CA.
    EXPECT_EQ(refuse(std::string("Taken-Root"), std::nullopt, "12345678"),
              "A local CA with this name already exists: taken-root");
    // The storage's stricter rule comes after generation, before any write.
    EXPECT_EQ(refuse(std::string("root-"), std::nullopt, "12345678"),
              "CA name must be a safe storage path segment");
    // One comparison covers the whole series of refusals above.
    EXPECT_EQ(snapshot(dir / "home"), before);
}

TEST_F(LocalCaServiceTest, ImportKeepsTheCertificateAndReencryptsTheKey) {
    // The builder's dates come from the system clock, while the service judges validity by the
    // fake one. The two must agree before an import can succeed.
    clock.set(util::Instant::now());
    const Root root =
        writeRoot("imported", [](X509* b) { caExtensions(b, "critical,CA:TRUE", "keyCertSign"); });
    const auto record = service.importFromFiles({std::string("Imported"), root.certificatePath.string(),
                                                 root.keyPath.string(), request(), passphrase});
    EXPECT_EQ(record.provenance(), LocalCaProvenance::LOCAL_IMPORTED);
    // The certificate is stored with the same bytes. The key's text differs although the
    // passphrase is the same, which shows it was encrypted anew and not copied.
    EXPECT_EQ(testing::readFile(*record.certificatePath()), testing::readFile(root.certificatePath));
    EXPECT_NE(testing::readFile(*record.privateKeyPath()), testing::readFile(root.keyPath));
    const auto details = service.describe({std::string("imported"), request(), passphrase});
    // The serial is given in hexadecimal without a prefix: 0x1000 is 4096 and 0x92 is 146.
    EXPECT_EQ(details.serialHex, "1092");  // 4242
    EXPECT_TRUE(details.privateKeyMatchesCertificate);
}

TEST_F(LocalCaServiceTest, ImportRootChecks) {
    clock.set(util::Instant::now());
    const std::string notSelfSigned = "Provided root certificate is not a valid self-signed CA";
    // Both dates lie in the past and in the right order, an hour and a minute ago, so the
    // certificate is sound apart from having run out.
    Root expired = writeRoot("expired", [](X509* b) {
        caExtensions(b, "critical,CA:TRUE", "keyCertSign");
        X509_gmtime_adj(X509_getm_notAfter(b), -60);
        X509_gmtime_adj(X509_getm_notBefore(b), -3600);
    });
    EXPECT_EQ(importRefusal(expired), notSelfSigned);

    const Root valid =
        writeRoot("valid", [](X509* b) { caExtensions(b, "critical,CA:TRUE,pathlen:3", "keyCertSign"); });
    // Moves the service's time 400 days ahead while the certificate stays the same, which puts it
    // past its end date.
    clock.set(util::Instant::now().plusSeconds(400LL * 24 * 3600));  // the clock decides, not the system
    EXPECT_EQ(importRefusal(valid), notSelfSigned);
    // The clock goes back to the present, or the cases below would be refused for their dates
    // before their own fault is looked at.
    clock.set(util::Instant::now());

    // An explicit CA:FALSE and a missing basic constraints extension lead to the same refusal.
    EXPECT_EQ(importRefusal(writeRoot("leaf", [](X509* b) { caExtensions(b, "CA:FALSE", "keyCertSign"); })),
              "Provided certificate is not a CA certificate");
    EXPECT_EQ(importRefusal(writeRoot("bare", [](X509* b) { caExtensions(b, nullptr, "keyCertSign"); })),
              "Provided certificate is not a CA certificate");
    // A missing key usage extension is not read as permission for any use. Certificate signing has
    // to be stated, and the right to sign revocation lists does not replace it.
    EXPECT_EQ(
        importRefusal(writeRoot("nousage", [](X509* b) { caExtensions(b, "critical,CA:TRUE", nullptr); })),
        "Provided CA certificate does not allow certificate signing");
    EXPECT_EQ(
        importRefusal(writeRoot("crlonly", [](X509* b) { caExtensions(b, "critical,CA:TRUE", "cRLSign"); })),
        "Provided CA certificate does not allow certificate signing");

    // Pairs the valid certificate with another root's key. Reaching the message about the key also
    // shows that this certificate passes the checks made before it, its path length limit
    // included.
    Root mismatched = valid;
    mismatched.keyPath =
        writeRoot("other", [](X509* b) { caExtensions(b, "critical,CA:TRUE", "keyCertSign"); }).keyPath;
    EXPECT_EQ(importRefusal(mismatched), "Provided private key does not match the provided root certificate");
}

TEST_F(LocalCaServiceTest, DescribeWithoutOrWithAnEmptyPassphraseChecksNoKey) {
    create("corp-root");
    // An absent passphrase and an empty one are treated alike: the details are returned and the
    // key stays closed.
    for (const auto& secret : {std::optional<util::SecretString>{}, std::optional(util::SecretString(""))}) {
        const auto details = service.describe({std::string("corp-root"), request(), secret});
        EXPECT_FALSE(details.keyMatchChecked);
        // False here means not examined, so the result has to be read together with
        // keyMatchChecked.
        EXPECT_FALSE(details.privateKeyMatchesCertificate);
        EXPECT_TRUE(details.privateKeyPresent);
        EXPECT_EQ(details.passphraseVerifierFormat, "pbkdf2-sha256");
    }
    // A wrong passphrase is an error, unlike a missing one. It is not reported as a key that fails
    // to match.
    EXPECT_EQ(messageOf([&] {
                  service.describe({std::string("corp-root"), request(), util::SecretString("wrong!!!")});
              }),
              "Unable to read private key: " +
                  (scopeDirectory() / "corp-root" / "root-ca-key-encrypted.pem").string());
    // With the key file gone even a correct passphrase has nothing to open. Describe still
    // succeeds and reports the key as absent, so a damaged CA can be looked at.
    std::filesystem::remove(scopeDirectory() / "corp-root" / "root-ca-key-encrypted.pem");
    const auto details = service.describe({std::string("corp-root"), request(), passphrase});
    EXPECT_FALSE(details.privateKeyPresent);
    EXPECT_FALSE(details.keyMatchChecked);
    // The name in the message is the normalised one, not the one typed.
    EXPECT_EQ(messageOf([&] {
                  service.describe({std::string("Nobody"), request(), std::nullopt});
              }),
              "No local CA found with name: nobody");
}

// --- the file-system storage underneath ---------------------------------------

TEST_F(LocalCaServiceTest, ScopeDirectoryLayout) {
    // The port is spelled out here and left out in the fixture's request. Both give the same
    // storage key, because 443 is the default for https.
    const std::string key = TlsOrigin::normalize("https://pki.example:443").storageKey();
    // The layout is the home, the origin's key, the team and then the environment, so two origins
    // or teams do not share a catalog.
    EXPECT_EQ(scopeDirectory("team-a"), dir / "home" / key / "team-a" / "default");
    // A root path of blanks counts as not given and falls back to the home directory.
    const CaStorageRequest blank(std::nullopt, std::string("  "), {}, PkiScope::defaults(),
                                 TlsOrigin::normalize("https://pki.example"));
    EXPECT_EQ(storage.resolveRootDirectory(blank), dir / "home" / key / "default" / "default");
    {
        // The working directory is changed for this block alone, because a relative root is
        // resolved against it.
        testing::WorkingDirectory cwd(dir.path());
        const CaStorageRequest relative(std::nullopt, std::string("elsewhere/../there"), {},
                                        PkiScope::defaults(), TlsOrigin::normalize("https://pki.example"));
        // The parent step is taken out of the path, although no directory named elsewhere was
        // created.
        EXPECT_EQ(storage.resolveRootDirectory(relative), dir / "there" / key / "default" / "default");
    }
    // The storage makes its own check of the implementation and words it differently from the
    // service, which refuses such a request earlier during a create.
    const CaStorageRequest other("vault", std::nullopt, {}, PkiScope::defaults(),
                                 TlsOrigin::normalize("https://pki.example"));
    EXPECT_EQ(messageOf([&] { storage.list(other); }),
              "Unsupported storage implementation for file system adapter: vault");
}

TEST_F(LocalCaServiceTest, HandEditedRecordsAreRefused) {
    const LocalCaRecord stored = create("corp-root");
    // The second CA gives the edited record a real certificate to point at, so that case is
    // refused for leaving its own directory and not for a missing file.
    create("other-root");
    const auto scope = scopeDirectory();
    // Rebuilds the stored record with four fields open to change. The rest keeps its valid values,
    // so a refusal can be traced to the edited field.
    const auto edited = [&](std::optional<std::string> name, std::string origin, PkiScope recordScope,
                            std::optional<std::string> certificatePath) {
        return LocalCaRecord(stored.id(), std::move(name), std::move(origin), std::move(recordScope),
                             stored.algorithm(), std::move(certificatePath), stored.privateKeyPath(),
                             stored.subjectDn(), stored.fingerprintSha256(), stored.createdAtUtc(),
                             stored.passphraseVerifier(), stored.provenance());
    };
    const std::string origin = stored.origin();
    const auto cert = *stored.certificatePath();
    // The path with a parent step begins with the CA's directory as text, but normalises to x.pem
    // beside it. Both kinds of outside path get the same message.
    const std::vector<std::pair<LocalCaRecord, std::string>> cases = {
        {edited(stored.name(), origin, stored.scope(), std::nullopt),
         "Local CA catalog record is incomplete"},
        {edited(std::nullopt, origin, stored.scope(), cert), "Local CA catalog record is incomplete"},
        {edited(stored.name(), "https://other.example:443", stored.scope(), cert),
         "Local CA catalog record origin does not match the requested origin"},
        {edited(stored.name(), origin, PkiScope("team-b", std::nullopt), cert),
         "Local CA catalog record scope does not match the requested scope"},
        {edited(stored.name(), origin, stored.scope(), (scope / "other-root" / "root-ca-cert.pem").string()),
         "Local CA catalog record points outside its CA directory"},
        {edited(stored.name(), origin, stored.scope(), (scope / "corp-root" / ".." / "x.pem").string()),
         "Local CA catalog record points outside its CA directory"},
        {edited(std::string("-corp-root"), origin, stored.scope(), cert),
         "CA name must be a safe storage path segment"},
    };
    for (const auto& [record, message] : cases) {
        SCOPED_TRACE(message);
        // The record is handed over directly first. After that the same record is written to the
        // catalog, to show that listing applies the same rules to what it reads.
        EXPECT_EQ(messageOf([&] { storage.readCertificate(record, request()); }), message);
        // Writing the catalog directly bypasses the checks of the service and leaves this record
        // as its single entry.
        LocalCaCatalogStore().write(scope, model::ca::LocalCaCatalog({{record}}));
        const auto before = snapshot(dir / "home");
        EXPECT_EQ(messageOf([&] { storage.list(request()); }), message);
        // Listing must not repair or drop the bad record.
        EXPECT_EQ(snapshot(dir / "home"), before);
    }
}

TEST_F(LocalCaServiceTest, ClearRemovesTheWholeCaDirectoryOnly) {
    const LocalCaRecord stored = create("corp-root");
    create("next-root");
    const auto scope = scopeDirectory();
    // A hand-edited certificate path deeper inside the CA directory still takes
    // the key with it; the other CA and the catalog's other entry stay.
    testing::writeFile(scope / "corp-root" / "sub" / "root-ca-cert.pem", "x");
    LocalCaCatalogStore catalog;
    // The upsert replaces the stored record, as the name is the same. Its certificate path now
    // lies one level deeper than the directory that has to be removed.
    catalog.upsert(
        scope, LocalCaRecord(stored.id(), stored.name(), stored.origin(), stored.scope(), stored.algorithm(),
                             (scope / "corp-root" / "sub" / "root-ca-cert.pem").string(),
                             stored.privateKeyPath(), stored.subjectDn(), stored.fingerprintSha256(),
                             stored.createdAtUtc(), stored.passphraseVerifier(), stored.provenance()));
    service.clear({std::string("CORP-ROOT"), request()});
    // The directory is worked out from the CA's name. Taking the parent of the recorded
    // certificate path would have removed just the sub directory and left the key.
    EXPECT_FALSE(std::filesystem::exists(scope / "corp-root"));
    EXPECT_TRUE(std::filesystem::exists(scope / "next-root" / "root-ca-key-encrypted.pem"));
    EXPECT_EQ(service.list(request()).size(), 1u);

    // A record whose directory is gone (an earlier version's killed remove,
    // a hand-deleted directory): the remove finishes by dropping it.
    std::filesystem::remove_all(scope / "next-root");
    // With the directory gone there is nothing to delete, but the record is still there, so the
    // remove counts as a success and not as an unknown name.
    EXPECT_NO_THROW(service.clear({std::string("next-root"), request()}));
    EXPECT_EQ(service.list(request()).size(), 0u);
    // At the storage a stale entry does not block a new CA of its name.
    const auto certificate =
        CaPemCodec::readCertificate(std::filesystem::path(*create("third-root").certificatePath()));
    // The freshly made key does not belong to this certificate, and the storage accepts the pair
    // all the same. Comparing the two is left to the layer above.
    EXPECT_NO_THROW(storage.store("next-root", "ecdsa-p256", certificate, testing::p256Key(), passphrase,
                                  clock.now(), "v", LocalCaProvenance::LOCAL_IMPORTED, request()));
    EXPECT_EQ(service.list(request()).size(), 2u);
    EXPECT_EQ(messageOf([&] {
                  service.clear({std::string("ghost"), request()});
              }),
              "No local CA found with name: ghost");
}

TEST_F(LocalCaServiceTest, ALinkInACaIsRefusedButTheRemoveTakesItAwayAndNeverWhatItNames) {
    struct Case {
        const char* name;
        // Below the CA's directory: "" for the directory itself.
        const char* linked;
        // The link leads to a copy outside the store, or nowhere.
        bool dangling;
    };
    // The set covers a link in place of the directory and of a file inside it. A check of the
    // directory alone would miss the latter.
    const std::vector<Case> cases = {
        {"the directory to a copy", "", false},
        {"the directory, dangling", "", true},
        {"the key to a copy", "root-ca-key-encrypted.pem", false},
        {"the key, dangling", "root-ca-key-encrypted.pem", true},
        {"the certificate, dangling", "root-ca-cert.pem", true},
    };
    const auto scope = scopeDirectory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create("corp-root");
        const bool directory = std::string(c.linked).empty();
        // An empty name is handled apart, because appending it to the path would add a trailing
        // slash and the link would then be addressed through its target.
        const auto linked = directory ? scope / "corp-root" : scope / "corp-root" / c.linked;
        const auto outside = dir / "outside" / "copy";
        std::filesystem::remove_all(dir / "outside");
        std::filesystem::create_directories(outside.parent_path());
        // The real content is moved away and the link takes its place. A link that is not dangling
        // thus leads to a complete, working copy, and the refusal can have no other reason than
        // the link.
        std::filesystem::rename(linked, outside);
        std::filesystem::path target = c.dangling ? dir / "nowhere" : outside;
        if (c.dangling) {
            std::filesystem::remove_all(outside);
        }
        if (directory) {
            std::filesystem::create_directory_symlink(target, linked);
        } else {
            std::filesystem::create_symlink(target, linked);
        }
        const auto outsideBefore = snapshot(dir / "outside");
        const auto before = snapshot(dir / "home");
        const std::string message = "Local CA storage path contains a symbolic link: " + linked.string();
        // Describe and list both refuse with the path of the link. For a linked file that is the
        // file, not the directory around it.
        EXPECT_EQ(messageOf([&] {
                      service.describe({std::string("corp-root"), request(), passphrase});
                  }),
                  message);
        EXPECT_EQ(messageOf([&] { service.list(request()); }), message);
        // A refused read must not tidy up: the link is still there for the remove to find.
        EXPECT_EQ(snapshot(dir / "home"), before);

        // Holds still answers yes for a CA that cannot be read, so a caller that asks first is not
        // turned away from the remove.
        EXPECT_TRUE(service.holds({std::string("corp-root"), request()}));
        service.clear({std::string("corp-root"), request()});
        // Looking at the entry itself matters here: a plain exists follows links and would answer
        // no for a dangling one that is still in place.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(scope / "corp-root")));
        EXPECT_TRUE(service.list(request()).empty());
        // The copy behind the link has to keep its bytes, which shows that the deletion did not go
        // through the link.
        EXPECT_EQ(snapshot(dir / "outside"), outsideBefore);
        EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
        // The name must be free for a working CA afterwards. That CA is cleared again, because the
        // next round creates the same name.
        create("corp-root");
        EXPECT_TRUE(
            service.describe({std::string("corp-root"), request(), passphrase}).privateKeyMatchesCertificate);
        service.clear({std::string("corp-root"), request()});
    }

    // Killed between dropping the record of a linked CA and removing the link:
    // the link stays without a record, and the next remove takes it.
    create("corp-root");
    // The directory is swapped for a dangling link while the catalog keeps its record.
    std::filesystem::remove_all(scope / "corp-root");
    std::filesystem::create_directory_symlink(dir / "nowhere", scope / "corp-root");
    // The first removal comes after the catalog was rewritten, so the kill leaves the link in
    // place and the record gone.
    ASSERT_NO_FATAL_FAILURE(killedAt(testing::FileStep::REMOVE, 1, [&](const LocalCaService& killed) {
        killed.clear({std::string("corp-root"), request()});
    }));
    EXPECT_TRUE(service.list(request()).empty());
    // The list no longer knows the name, but holds also looks at the directory's place and finds
    // the link.
    EXPECT_TRUE(service.holds({std::string("corp-root"), request()}));
    service.clear({std::string("corp-root"), request()});
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(scope / "corp-root")));

    // A dangling link where a new CA's directory would go, without a record:
    // the refusal names the remove that takes it away.
    std::filesystem::create_directory_symlink(dir / "nowhere", scope / "new-root");
    // The exception is caught here instead of going through messageOf, because its suggested next
    // action is checked too.
    try {
        create("new-root");
        ADD_FAILURE() << "created through a link";
    } catch (const failure::CliUserMessageException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Local CA storage path contains a symbolic link: " + (scope / "new-root").string());
        EXPECT_EQ(e.nextAction(),
                  "take the link away with `keldrow ca root remove --name new-root`; what it names stays "
                  "untouched.");
    }
    // Creating through the dangling link would have made this directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    // No record was ever written for this name, yet holds and clear accept it, as the suggested
    // command needs them to.
    EXPECT_TRUE(service.holds({std::string("new-root"), request()}));
    service.clear({std::string("new-root"), request()});
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(scope / "new-root")));
    create("new-root");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST_F(LocalCaServiceTest, EveryChangeOfAScopeHoldsItsLock) {
    // Asks whether the scope's lock file can be taken right now, which tells whether the service
    // under test is holding it.
    const auto lockFree = [&] {
        return testing::lockFree(scopeDirectory() / FileSystemLocalCaStorage::lockFileName);
    };
    testing::FaultyFileOperations files;
    // Collects one entry for a step that writes or removes, in the order they happen, with the
    // state of the lock at that moment.
    std::vector<std::string> heldAt;
    files.beforeStep = [&](testing::FileStep step, const std::filesystem::path& path) {
        if (step == testing::FileStep::WRITE_TEMPORARY || step == testing::FileStep::REMOVE) {
            // The entry holds the last component of the step's path. For the catalog's temporary
            // file that is the scope directory, named default after its environment, and not the
            // name of a file.
            heldAt.push_back(path.filename().string() + (lockFree() ? " unlocked" : " locked"));
        }
    };
    const FileSystemLocalCaStorage locking((dir / "home").string(), files);
    LocalCaService lockingService{{locking}, generator, verifier, clock};

    // Clearing in a scope that was never written creates nothing.
    EXPECT_EQ(messageOf([&] {
                  lockingService.clear({std::string("corp-root"), request()});
              }),
              "No local CA found with name: corp-root");
    EXPECT_FALSE(std::filesystem::exists(dir / "home"));

    lockingService.create({std::string("corp-root"), std::nullopt, request(), passphrase});
    // The lock file stays behind after the create. What counts is whether it is locked, not
    // whether it exists.
    EXPECT_EQ(testing::listNames(scopeDirectory()),
              (std::vector<std::string>{".catalog.lock", "catalog.json", "corp-root"}));
    // The catalog's temporary file, then the created directory's marker.
    EXPECT_EQ(heldAt, (std::vector<std::string>{"default locked", ".incomplete locked"}));
    // The lock must be free again once the call has returned, and the fixture's own service can
    // then work in the same scope.
    EXPECT_TRUE(lockFree());
    EXPECT_EQ(service.list(request()).size(), 1u);

    // Starts afresh so that the entries below come from the remove alone.
    heldAt.clear();
    lockingService.clear({std::string("corp-root"), request()});
    // The loop would pass on an empty list, so it first has to be shown that steps were recorded.
    ASSERT_FALSE(heldAt.empty());
    for (const std::string& step : heldAt) {
        // Takes the word after the last space, so a name that contains spaces itself would not
        // upset the check.
        EXPECT_EQ(step.substr(step.rfind(' ') + 1), "locked") << step;
    }
    EXPECT_TRUE(lockFree());
    EXPECT_TRUE(service.list(request()).empty());
}

// What a create of the name leaves when all went well: the catalog, its lock
// and the CA's directory with its two files, nothing hidden beside them.
void expectOnlyTheCreatedCa(const std::filesystem::path& scope, const std::string& name) {
    // The lists are compared as a whole, so a staging directory beside the CA or a leftover marker
    // inside it makes this fail.
    EXPECT_EQ(testing::listNames(scope), (std::vector<std::string>{".catalog.lock", "catalog.json", name}));
    EXPECT_EQ(testing::listNames(scope / name),
              (std::vector<std::string>{std::string(FileSystemLocalCaStorage::certificateFileName),
                                        std::string(FileSystemLocalCaStorage::privateKeyFileName)}));
}

TEST_F(LocalCaServiceTest, ACreateKilledAtEachFileStepLeavesTheNameToTheNextCreate) {
    struct Case {
        const char* name;
        testing::FileStep step;
        // Killed after the record was written: the CA is there and whole.
        bool recorded;
    };
    // The three kinds of step mark the phases of a create: the finished directory is moved into
    // place, the catalog is written, and the marker is taken away. The kill comes just before the
    // named step.
    const std::vector<Case> cases = {
        {"before the staged directory's move", testing::FileStep::MOVE_NO_REPLACE, false},
        {"between the move and the record", testing::FileStep::WRITE_TEMPORARY, false},
        {"after the record", testing::FileStep::REMOVE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The team is named after the step, which gives each case a scope that no earlier kill has
        // touched.
        const std::string team = "kill-" + std::to_string(static_cast<int>(c.step));
        ASSERT_NO_FATAL_FAILURE(killedAt(c.step, 1, [&](const LocalCaService& killed) {
            killed.create({std::string("root"), std::nullopt, request(team), passphrase});
        }));
        // This is looked up before the next create, which would change the answer.
        EXPECT_EQ(storage.findByName("root", request(team)).has_value(), c.recorded);

        // Held in a lambda because the same create has to succeed or be refused, depending on how
        // far the killed one got.
        const auto next = [&] {
            service.create({std::string("root"), std::nullopt, request(team), passphrase});
        };
        if (c.recorded) {
            EXPECT_EQ(messageOf(next), "A local CA with this name already exists: root");
        } else {
            next();
        }
        // Whichever process made the CA, its key has to open with the passphrase and match its
        // certificate.
        const auto details = service.describe({std::string("root"), request(team), passphrase});
        EXPECT_TRUE(details.privateKeyMatchesCertificate);
        // Also after a kill past the record: the refused create took the marker away.
        expectOnlyTheCreatedCa(scopeDirectory(team), "root");
        service.clear({std::string("root"), request(team)});
        EXPECT_TRUE(service.list(request(team)).empty());
    }
}

TEST_F(LocalCaServiceTest, ARemoveKilledAtEachFileStepIsFinishedByTheNextRemove) {
    struct Case {
        const char* name;
        testing::FileStep step;
        // Which of the remove's steps of that kind (1 for the first).
        int occurrence;
        // Killed before the record was dropped: the CA is there and whole.
        bool recorded;
    };
    // The steps stand in the order in which a remove takes them. The catalog's move is the turning
    // point: a kill before it leaves the CA whole, a kill after it leaves a directory without a
    // record.
    const std::vector<Case> cases = {
        {"at the marker", testing::FileStep::WRITE_EXCLUSIVE, 1, true},
        {"at the catalog's move", testing::FileStep::MOVE_ATOMICALLY, 1, true},
        {"past the record", testing::FileStep::CREATE_TEMPORARY_DIRECTORY, 1, false},
        {"at the move to staging", testing::FileStep::MOVE_ATOMICALLY, 2, false},
        // The first two remove the other name's leftover.
        {"at the deletion of the key", testing::FileStep::REMOVE, 3, false},
        {"at the deletion of the marker", testing::FileStep::REMOVE, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The occurrence is part of the team's name because two kinds of step come up twice in the
        // table. With the step alone, those cases would share a scope.
        const std::string team =
            "kill-" + std::to_string(static_cast<int>(c.step)) + "-" + std::to_string(c.occurrence);
        service.create({std::string("root"), std::nullopt, request(team), passphrase});
        // Another name's killed create, which the remove clears as well.
        const auto scope = scopeDirectory(team);
        // A hidden directory with the other CA's name and a random ending, holding one key file.
        // The file and its directory account for the first two removals counted in the table.
        std::filesystem::create_directories(scope / ".other-root.AbC123");
        testing::writeFile(scope / ".other-root.AbC123" / "root-ca-key-encrypted.pem", "key");
        ASSERT_NO_FATAL_FAILURE(killedAt(c.step, c.occurrence, [&](const LocalCaService& killed) {
            killed.clear({std::string("root"), request(team)});
        }));
        EXPECT_EQ(storage.findByName("root", request(team)).has_value(), c.recorded);
        // The list must work in the half-finished state as well, without stumbling over a
        // directory that has no record.
        EXPECT_EQ(service.list(request(team)).size(), c.recorded ? 1u : 0u);

        // The remove is asked again, and finishes.
        EXPECT_TRUE(service.holds({std::string("root"), request(team)}));
        EXPECT_NO_THROW(service.clear({std::string("root"), request(team)}));
        // Nothing but the lock and the catalog remains, so the other name's leftover went as well.
        EXPECT_EQ(testing::listNames(scope), (std::vector<std::string>{".catalog.lock", "catalog.json"}));
        EXPECT_FALSE(service.holds({std::string("root"), request(team)}));
        // Once the removal is complete a further one is refused. That tells a finished remove from
        // one that was cut short.
        EXPECT_EQ(messageOf([&] {
                      service.clear({std::string("root"), request(team)});
                  }),
                  "No local CA found with name: root");
        // No remnant of the killed remove may get in the way of a new CA with the same name.
        service.create({std::string("root"), std::nullopt, request(team), passphrase});
        expectOnlyTheCreatedCa(scope, "root");
    }
}

// Held at the catalog's move past the record, where a signal waits for the
// step: the clean-up then finishes the removal.
TEST_F(LocalCaServiceTest, AnInterruptOnceTheRecordIsGoneFinishesTheRemoval) {
    // The four signals are handled alike, and each one gets its own team so that the rounds do not
    // meet.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        const std::string team = "signal-" + std::to_string(signal);
        service.create({std::string("root"), std::nullopt, request(team), passphrase});
        testing::FaultyFileOperations files;
        const FileSystemLocalCaStorage interrupted((dir / "home").string(), files);
        const LocalCaService interruptedService{{interrupted}, generator, verifier, clock};
        // This runs in the child process of the exit test. Installing the handlers here keeps them
        // out of the process that runs the other tests.
        const auto remove = [&] {
            util::InterruptCleanup::install();
            files.beforeStep = [&](testing::FileStep step, const std::filesystem::path&) {
                // The hook runs before the move is made. The signal is thus pending over a step
                // that still has to complete before the clean-up may go on.
                if (step == testing::FileStep::MOVE_ATOMICALLY) {
                    ::kill(::getpid(), signal);
                    // The clean-up starts and waits for the step under way.
                    testing::cleanupStartedWithin(std::chrono::seconds(10));
                }
            };
            // If the remove returned without the process being ended, the exit status of 0 would
            // fail the expectation below.
            interruptedService.clear({std::string("root"), request(team)});
            ::_exit(0);
        };
        // The process has to die by the very signal it received, not by an exit code, so that a
        // parent can tell it was interrupted.
        EXPECT_EXIT(remove(), ::testing::KilledBySignal(signal), "");
        // The parent looks at the disk after the child has died: the record, the CA's directory
        // and the staging directory must be gone.
        EXPECT_TRUE(service.list(request(team)).empty());
        EXPECT_EQ(testing::listNames(scopeDirectory(team)),
                  (std::vector<std::string>{".catalog.lock", "catalog.json"}));
    }
}

// Kills at random moments, each followed by a create of the same name.
TEST_F(LocalCaServiceTest, ACreateKilledAtARandomMomentLeavesTheNameToTheNextCreate) {
    // Scopes pile up from round to round. This remembers the ones that were examined, because the
    // check itself creates a CA in them and a second look would find that one.
    std::set<std::string> seen;
    // A team for each round keeps the creates apart. In a shared scope the second one would be
    // refused because the name is taken.
    const auto teamOf = [](std::uint64_t round) {
        return "t" + std::to_string(round);
    };
    const auto create = [&](std::uint64_t round) {
        service.create({std::string("root"), std::nullopt, request(teamOf(round)), passphrase});
    };
    int recorded = 0;
    const int killed = testing::killWhileWriting(20, create, [&] {
        // Two levels above a scope directory is the one for the origin, whose entries are the
        // teams. Round 1 serves just to work out the path.
        const auto originDirectory = scopeDirectory(teamOf(1)).parent_path().parent_path();
        for (const auto& entry : std::filesystem::directory_iterator(originDirectory)) {
            const std::string team = entry.path().filename().string();
            if (!seen.insert(team).second) {
                continue;
            }
            SCOPED_TRACE(team);
            // Has to be asked before the create below, which leaves a record in either case.
            const bool wasRecorded = storage.findByName("root", request(team)).has_value();
            recorded += wasRecorded ? 1 : 0;
            // The create must succeed exactly when the killed one left no record. Both branches
            // check this, so an unexpected refusal fails as surely as an unexpected success.
            try {
                service.create({std::string("root"), std::nullopt, request(team), passphrase});
                EXPECT_FALSE(wasRecorded);
            } catch (const util::StateError& e) {
                EXPECT_TRUE(wasRecorded) << e.what();
            }
            // After this point a whole CA must be there, whether the killed process finished it or
            // the create just now did.
            EXPECT_TRUE(service.describe({std::string("root"), request(team), passphrase})
                            .privateKeyMatchesCertificate);
            ASSERT_EQ(service.list(request(team)).size(), 1u);
        }
    });
    EXPECT_GE(killed, testing::minimumKills);
    // At least one kill has to fall after the record was written, or the branch for a refused
    // create would have gone untested.
    EXPECT_GT(recorded, 0);
}

}  // namespace
}  // namespace keldrow::cli::service::ca
