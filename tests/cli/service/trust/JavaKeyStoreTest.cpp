/*
 * Checks JavaKeyStore against Java's own keytool, in both directions: stores that keytool
 * generates are loaded and inspected, and stores written back by JavaKeyStore are listed by
 * keytool again. The fixture builds one JKS and one PKCS12 store per test suite, and tests read
 * those files as bytes, edit them in memory and write results only to a per-test directory.
 * Parameterised tests cover behaviour common to both formats, while the plain ones pin down
 * byte-for-byte output for JKS and alias clashes with a private key. Everything depends on one
 * shared password and on a keytool binary at a fixed path.
 */
#include "cli/service/trust/JavaKeyStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cert/x509/CertificateCodec.h"
#include "support/Command.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {
namespace {

using testing::readFile;
using testing::runCommand;
using testing::writeFile;
using Type = JavaKeyStore::Type;

constexpr const char* keytool = "/usr/bin/keytool";
// Has to match the "changeit" literals in the keytool command lines below, because both sides open
// the same files.
const util::SecretString password{"changeit"};

std::vector<std::uint8_t> bytesOf(const std::filesystem::path& path) {
    const std::string text = readFile(path);
    return {text.begin(), text.end()};
}
// The explicit size keeps zero bytes inside the binary data; a view built from the pointer alone
// would end at the first one.
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// The returned span owns nothing, so the certificate must outlive its use. Tests therefore keep
// the certificate in a named local.
std::span<const std::uint8_t> derOf(const cert::x509::Certificate& certificate) {
    return {reinterpret_cast<const std::uint8_t*>(certificate.der().data()), certificate.der().size()};
}

// Uses EXPECT rather than ASSERT because fatal assertions need a void function. After a failed run
// the caller still gets whatever keytool printed, and its own text checks then fail too.
std::string keytoolList(const std::filesystem::path& store, const std::string& storeType,
                        std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{keytool,      "-list",    "-keystore",  store.string(),
                                       "-storepass", "changeit", "-storetype", storeType};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto result = runCommand(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    return result.out;
}

// ASSERT leaves only this function, so a caller carries on after a failure unless it checks for
// one itself.
void keytoolRun(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), keytool);
    const auto result = runCommand(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
}

// Turns the codec's plain hex into the form keytool prints, so the two can be compared as text:
// "ab12cd" becomes "AB:12:CD". Digits are taken in pairs, which relies on an even length.
std::string upperColonFingerprint(const cert::x509::Certificate& certificate) {
    const std::string hex = cert::x509::CertificateCodec::fingerprintSha256(certificate);
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (!out.empty())
            out += ':';
        out += static_cast<char>(std::toupper(hex[i]));
        out += static_cast<char>(std::toupper(hex[i + 1]));
    }
    return out;
}

// Stores made by keytool itself: one of each type holding a private key and a
// trusted certificate, and a copy of the runtime's own cacerts when there is one.
class JavaKeyStoreTest : public ::testing::Test {
  protected:
    // Runs once per suite, not per test, since generating keys through keytool is slow. The
    // parameterised fixture inherits it and counts as a separate suite, so the stores are built
    // anew there.
    static void SetUpTestSuite() {
        directory_ = new testing::TempDirectory();
        for (const std::string type : {"JKS", "PKCS12"}) {
            const auto store = storePath(type);
            keytoolRun({"-genkeypair", "-keystore", store.string(), "-storetype", type, "-storepass",
                        "changeit", "-keypass", "changeit", "-alias", "server", "-keyalg", "EC", "-groupname",
                        "secp256r1", "-dname", "CN=server", "-validity", "30"});
            const auto pem = directory_->path() / "other.pem";
            // The same file is overwritten on the second pass, which is fine because each import
            // reads it before the loop moves on.
            writeFile(pem, cert::x509::CertificateCodec::toPem(testing::makeCertificate("Other Root")));
            keytoolRun({"-importcert", "-noprompt", "-keystore", store.string(), "-storetype", type,
                        "-storepass", "changeit", "-alias", "Other Root", "-file", pem.string()});
        }
    }
    static void TearDownTestSuite() {
        delete directory_;
        // Leaves the pointer clean for the next suite that shares this static and allocates its
        // own directory.
        directory_ = nullptr;
    }
    // Maps "JKS" to JKS.store in the shared directory. Valid only between suite setup and
    // teardown, as it dereferences the directory pointer.
    static std::filesystem::path storePath(const std::string& type) {
        return directory_->path() / (type + ".store");
    }

    static testing::TempDirectory* directory_;
    // Created afresh for each test, so written stores never alter the shared originals.
    testing::TempDirectory work_;
};
testing::TempDirectory* JavaKeyStoreTest::directory_ = nullptr;

struct StoreCase {
    Type type;
    std::string name;
};

class JavaKeyStoreTypeTest : public JavaKeyStoreTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(JavaKeyStoreTypeTest, ListsKeytoolsEntriesAndSurvivesAnInstallAndRemovalAsKeytoolSeesIt) {
    const auto& param = GetParam();
    const auto original = bytesOf(storePath(param.name));
    auto store = JavaKeyStore::load(param.type, original, password);
    auto entries = store.entries();
    ASSERT_EQ(entries.size(), 2u);
    const auto server =
        std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.alias == "server"; });
    ASSERT_NE(server, entries.end());
    EXPECT_FALSE(server->trustedCertificate);
    EXPECT_FALSE(server->certificateDer.empty());
    // Compared in lower case because the alias was given as "Other Root" and a store may keep it
    // in another case.
    const auto other = std::find_if(entries.begin(), entries.end(),
                                    [](auto& e) { return util::toLowerCase(e.alias) == "other root"; });
    ASSERT_NE(other, entries.end());
    EXPECT_TRUE(other->trustedCertificate);

    const auto certificate = testing::makeCertificate("Keldrow Root");
    const std::string alias = "keldrow-" + cert::x509::CertificateCodec::fingerprintSha256(certificate);
    store.setCertificateEntry(alias, derOf(certificate), util::Instant::ofEpochSecond(1'800'000'000));
    const auto written = work_.path() / "cacerts";
    // The new entry exists only in memory until this point; keytool can see it once the serialised
    // bytes are on disk.
    writeBytes(written, store.store(password));

    const std::string listed = keytoolList(written, param.name);
    EXPECT_NE(listed.find("Your keystore contains 3 entries"), std::string::npos) << listed;
    EXPECT_NE(listed.find("server, "), std::string::npos);
    EXPECT_NE(listed.find("PrivateKeyEntry"), std::string::npos);
    // Narrowing the listing to one alias ties the entry kind and fingerprint to the new
    // certificate, not to the imported one.
    const std::string ours = keytoolList(written, param.name, {"-alias", alias});
    EXPECT_NE(ours.find("trustedCertEntry"), std::string::npos) << ours;
    EXPECT_NE(ours.find(upperColonFingerprint(certificate)), std::string::npos) << ours;
    // The private key still opens with its password.
    keytoolRun({"-exportcert", "-rfc", "-keystore", written.string(), "-storetype", param.name, "-storepass",
                "changeit", "-alias", "server", "-file", (work_.path() / "server.pem").string()});

    // Loading from the written file, not reusing the object in memory, proves that JavaKeyStore
    // can read its own output before deleting from it.
    auto reread = JavaKeyStore::load(param.type, bytesOf(written), password);
    EXPECT_EQ(reread.entries().size(), 3u);
    reread.deleteEntry(alias);
    writeBytes(written, reread.store(password));
    const std::string after = keytoolList(written, param.name);
    EXPECT_NE(after.find("Your keystore contains 2 entries"), std::string::npos) << after;
    EXPECT_EQ(after.find("keldrow-"), std::string::npos);
}

TEST_P(JavaKeyStoreTypeTest, RefusesAWrongPasswordDamageAndTheOtherType) {
    const auto& param = GetParam();
    const auto original = bytesOf(storePath(param.name));
    EXPECT_THROW(JavaKeyStore::load(param.type, original, util::SecretString("wrong")), KeyStoreException);
    const Type other = param.type == Type::JKS ? Type::PKCS12 : Type::JKS;
    EXPECT_THROW(JavaKeyStore::load(other, original, password), KeyStoreException);

    std::vector<std::vector<std::uint8_t>> damaged;
    // An empty input, which must be refused like any other damaged store.
    damaged.emplace_back();
    damaged.emplace_back(original.begin(), original.begin() + static_cast<long>(original.size() / 2));
    auto flipped = original;
    // Changes one bit in the middle and keeps the length, so a size check alone would not catch
    // it.
    flipped[flipped.size() / 2] ^= 0x01;
    damaged.push_back(flipped);
    auto trailing = original;
    // A complete, valid store followed by one extra byte: leftover input must be an error, not
    // ignored.
    trailing.push_back(0);
    damaged.push_back(trailing);
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        // The index in a failure message names the damage: 0 empty, 1 cut in half, 2 flipped bit,
        // 3 trailing byte.
        SCOPED_TRACE(i);
        EXPECT_THROW(JavaKeyStore::load(param.type, damaged[i], password), KeyStoreException);
    }
}

// The name does triple duty as test suffix, store file name and keytool's -storetype value, so it
// must stay a type keytool accepts.
INSTANTIATE_TEST_SUITE_P(Types, JavaKeyStoreTypeTest,
                         ::testing::Values(StoreCase{Type::JKS, "JKS"}, StoreCase{Type::PKCS12, "PKCS12"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(JavaKeyStoreTest, JksEntriesWeDoNotTouchKeepTheirBytes) {
    const auto original = bytesOf(storePath("JKS"));
    auto store = JavaKeyStore::load(Type::JKS, original, password);
    EXPECT_EQ(store.store(password), original);

    const auto certificate = testing::makeCertificate("Keldrow Root");
    store.setCertificateEntry("keldrow-x", derOf(certificate), util::Instant::ofEpochSecond(1));
    store.deleteEntry("KELDROW-X");  // Java compares aliases without case
    // Equality shows two things at once: the differently cased alias did remove the entry, and
    // adding then removing it left no trace in the other entries.
    EXPECT_EQ(store.store(password), original);
}

TEST_F(JavaKeyStoreTest, AnAliasThatNamesAPrivateKeyIsNotReplacedByACertificate) {
    for (const auto& [type, name] : {std::pair{Type::JKS, "JKS"}, std::pair{Type::PKCS12, "PKCS12"}}) {
        SCOPED_TRACE(name);
        auto store = JavaKeyStore::load(type, bytesOf(storePath(name)), password);
        const auto certificate = testing::makeCertificate("Keldrow Root");
        // keytool created the key as "server", so the capital S also checks that the clash is
        // found regardless of case.
        EXPECT_THROW(store.setCertificateEntry("Server", derOf(certificate), util::Instant::ofEpochSecond(1)),
                     KeyStoreException);
    }
}

TEST_F(JavaKeyStoreTest, TheRuntimesOwnCacertsRoundTripsUnchanged) {
    const std::filesystem::path cacerts = "/usr/lib/jvm/java-17-openjdk-amd64/lib/security/cacerts";
    if (!std::filesystem::exists(cacerts))
        GTEST_SKIP() << "no Java runtime cacerts";
    const auto original = bytesOf(cacerts);
    const auto store = JavaKeyStore::load(Type::JKS, original, password);
    const std::string listed = keytoolList(cacerts, "JKS");
    // Compares the parser's entry count with the one keytool reports, so an entry skipped while
    // loading would show up here.
    EXPECT_NE(listed.find("Your keystore contains " + std::to_string(store.entries().size()) + " entries"),
              std::string::npos);
    EXPECT_EQ(store.store(password), original);
}

}  // namespace
}  // namespace keldrow::cli::service::trust
