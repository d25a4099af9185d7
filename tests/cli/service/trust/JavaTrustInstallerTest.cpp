/*
 * Drives a Java trust installer against real keystores that keytool makes in a temporary JDK
 * directory, and reads the results back both through the installer and through keytool. The
 * fixture starts with a JKS store holding one foreign CA, so entry counts begin at one, and it
 * gives each installer a JAVA_HOME callback, a password callback that records its prompts, and the
 * file operations to use. Some tests swap in file operations that log their steps or fail at a
 * chosen one, to check the order of a change and that a failed change leaves the store's bytes as
 * they were. The tests need /usr/bin/keytool, and the ownership test needs root.
 */
#include "cli/service/trust/JavaTrustInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/failure/CliUserMessageException.h"
#include "cli/service/trust/TrustCertificateValidator.h"
#include "cli/service/trust/TrustTestSupport.h"
#include "support/Command.h"
#include "support/FaultyFileOperations.h"
#include "support/KillWhileWriting.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::service::trust {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Turns the outcome of a call into a string, so that a missing failure shows up as an ordinary
// mismatch against the expected message. An exception of another type is not caught here and fails
// the test by itself.
std::string messageOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const failure::CliUserMessageException& failure) {
        return failure.what();
    }
    return "<no failure>";
}

// Looks one level below the user message, at the exception nested in it, which is where the
// technical reason sits. The two placeholder strings of the helpers differ, so a failed
// expectation tells which helper ran without finding what it wanted.
std::string causeOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const failure::CliUserMessageException& failure) {
        try {
            failure.rethrow_nested();
        } catch (const std::exception& cause) {
            return cause.what();
        }
    }
    return "<no cause>";
}

// Two marks of a rewrite: replacing a file by renaming another over it gives the path a new inode,
// and writing into the file in place moves its modification time. A test that claims nothing was
// written has to compare both.
struct StatSnapshot {
    ino_t inode;
    timespec modified;
};
StatSnapshot snapshot(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return {status.st_ino, status.st_mtim};
}

// A Java home whose cacerts keytool made, with one CA of its own in it.
class JavaTrustInstallerTest : public ::testing::Test {
  protected:
    // Leaves a JDK in the newer layout (lib/security/cacerts) whose store holds only the entry
    // "other", and the test's own CA as a certificate file outside the store. Tests that want
    // another layout or store type take this store away first.
    void SetUp() override {
        home_ = work_.path() / "jdk";
        fs::create_directories(home_ / "lib/security");
        cacerts_ = home_ / "lib/security/cacerts";
        makeStore(cacerts_, "JKS");
        ca_ =
            testing::trust::writeTrustCertificate(work_.path(), testing::trust::makeCa("Keldrow Test Root"));
    }

    // Lets keytool create the store by importing a fresh "Other Root" CA into it. The path must
    // not exist yet when the type matters, because importing into an existing file adds to that
    // store and does not make a new one of the given type.
    void makeStore(const fs::path& path, const std::string& type) {
        const auto other = work_.path() / "other.pem";
        writeFile(other, testing::trust::pemOf(testing::trust::makeCa("Other Root")));
        const auto result = testing::runCommand({"/usr/bin/keytool", "-importcert", "-noprompt", "-keystore",
                                                 path.string(), "-storetype", type, "-storepass", "changeit",
                                                 "-alias", "other", "-file", other.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    // Both callbacks copy their strings, but the password callback also captures the fixture to
    // append to prompts_, so an installer must not outlive the test. Passing nullopt as javaHome
    // stands for an unset JAVA_HOME, and the last argument lets a test watch or break the file
    // operations.
    JavaTrustInstaller installer(std::optional<std::string> javaHome, std::string password = "changeit",
                                 const util::FileOperations& files = util::FileOperations::posix()) {
        return JavaTrustInstaller([javaHome] { return javaHome; },
                                  [this, password](std::string_view prompt) {
                                      prompts_.emplace_back(prompt);
                                      return util::SecretString(password);
                                  },
                                  files);
    }

    // Asks keytool, not the installer, about one alias, so the installer's own reading cannot hide
    // a store that it wrote wrongly. The exit code is ignored: for an unknown alias the output
    // simply lacks words such as "trustedCertEntry", which is what the callers search for.
    std::string keytoolAlias(const fs::path& store, const std::string& alias) {
        return testing::runCommand({"/usr/bin/keytool", "-list", "-keystore", store.string(), "-storepass",
                                    "changeit", "-alias", alias})
            .out;
    }

    testing::TempDirectory work_;
    fs::path home_;
    fs::path cacerts_;
    // Empty until SetUp fills it; the tests dereference it without a check.
    std::optional<TrustCertificate> ca_;
    std::vector<std::string> prompts_;
};

TEST_F(JavaTrustInstallerTest, InstallsVerifiesListsAndRemovesAsKeytoolSeesIt) {
    auto java = installer(home_.string());
    EXPECT_FALSE(java.containsMatchingCertificate(*ca_, std::nullopt));
    java.install(*ca_, std::nullopt);
    EXPECT_TRUE(java.containsMatchingCertificate(*ca_, std::nullopt));
    EXPECT_NE(keytoolAlias(cacerts_, JavaTrustInstaller::alias(*ca_)).find("trustedCertEntry"),
              std::string::npos);

    const auto entries = java.listCertificates(std::nullopt);
    // One entry from makeStore plus the installed one. The installed entry is expected second
    // although "keldrow-" sorts before "other", so the listing is not in order of alias.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].alias(), "keldrow-" + ca_->fingerprintSha256());
    EXPECT_EQ(entries[1].target(), "java");
    EXPECT_EQ(entries[1].store(), cacerts_.string());

    java.uninstall(*ca_, std::nullopt);
    EXPECT_FALSE(java.containsMatchingCertificate(*ca_, std::nullopt));
    // Six operations ran on this installer: three presence checks, one install, one listing and
    // one uninstall. Each asks for the password once, so no password is kept from one call to the
    // next, and an operation that reads the store twice must not ask twice.
    EXPECT_EQ(prompts_, std::vector<std::string>(6, "Java cacerts password> "));
    EXPECT_TRUE(testing::listNames(cacerts_.parent_path()) == std::vector<std::string>{"cacerts"});
}

TEST_F(JavaTrustInstallerTest, RemovesEveryEntryOfTheFingerprintAndWritesNothingWhenNoneMatches) {
    // keytool adds the same CA under a name of its own; removal goes by fingerprint.
    const auto result = testing::runCommand({"/usr/bin/keytool", "-importcert", "-noprompt", "-keystore",
                                             cacerts_.string(), "-storepass", "changeit", "-alias", "mine",
                                             "-file", ca_->sourcePath().string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto java = installer(home_.string());
    java.install(*ca_, std::nullopt);
    // The store now holds "other", "mine" and the installer's own alias: an install adds its entry
    // even though the same certificate is already there under another name. The uninstall below
    // takes out both copies in one call and leaves one entry.
    EXPECT_EQ(java.listCertificates(std::nullopt).size(), 3u);
    java.uninstall(*ca_, std::nullopt);
    EXPECT_EQ(java.listCertificates(std::nullopt).size(), 1u);

    // With no entry left to match, a second uninstall must not even write the same content back.
    // Inode and modification time are taken along with the bytes, because a rewrite with equal
    // bytes would pass a comparison of content alone.
    const auto before = snapshot(cacerts_);
    const std::string bytes = readFile(cacerts_);
    java.uninstall(*ca_, std::nullopt);
    const auto after = snapshot(cacerts_);
    EXPECT_EQ(before.inode, after.inode);
    EXPECT_EQ(before.modified.tv_nsec, after.modified.tv_nsec);
    EXPECT_EQ(readFile(cacerts_), bytes);
}

// A key pair made for the CA itself (keytool -genkeypair -ext bc:c) holds the
// CA's certificate in a key entry: that entry is never ours to delete.
TEST_F(JavaTrustInstallerTest, AKeyEntryOfTheCaSurvivesRemovalAndIsNamedInTheRemark) {
    for (const std::string type : {"JKS", "PKCS12"}) {
        SCOPED_TRACE(type);
        // The old store has to go before the next type is made; otherwise keytool would open the
        // file of the round before, which already has the aliases "other" and "corp".
        fs::remove(cacerts_);
        makeStore(cacerts_, type);
        // The extension bc:c gives the certificate critical basic constraints, which mark it as a
        // CA, so that readCa accepts it below. The key password equals the store password because
        // PKCS12 stores do not support a different one for a key.
        const auto made = testing::runCommand({"/usr/bin/keytool", "-genkeypair", "-keystore",
                                               cacerts_.string(), "-storetype", type, "-storepass",
                                               "changeit", "-keypass", "changeit", "-alias", "corp",
                                               "-keyalg", "EC", "-dname", "CN=Corp Key CA", "-ext", "bc:c"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const auto exported =
            testing::runCommand({"/usr/bin/keytool", "-exportcert", "-rfc", "-keystore", cacerts_.string(),
                                 "-storepass", "changeit", "-alias", "corp"});
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
        const auto pem = work_.path() / "corp.pem";
        writeFile(pem, exported.out);
        const TrustCertificate corp = TrustCertificateValidator().readCa(pem);
        const std::string remark =
            "Key entry \"corp\" holds the same certificate, and keldrow leaves key entries as they are; "
            "delete it with keytool if this Java runtime should no longer hold the CA.";

        auto java = installer(home_.string());
        // The certificate is in the store, yet only inside a key entry, so presence is false and
        // the remark alone tells of it. The same remark has to come back after the install and
        // removal, which shows that the key entry was neither counted nor touched.
        const TrustStorePresence before = java.containsMatchingCertificate(corp, std::nullopt);
        EXPECT_FALSE(before.present);
        EXPECT_EQ(before.remark, remark);
        java.install(corp, std::nullopt);
        EXPECT_TRUE(java.containsMatchingCertificate(corp, std::nullopt));
        java.uninstall(corp, std::nullopt);
        const TrustStorePresence after = java.containsMatchingCertificate(corp, std::nullopt);
        EXPECT_FALSE(after.present);
        EXPECT_EQ(after.remark, remark);
        // Both halves are needed: the key entry must still be a private key entry, and the
        // installer's alias must be gone. A removal that did nothing would pass the first check
        // and fail the second.
        EXPECT_NE(keytoolAlias(cacerts_, "corp").find("PrivateKeyEntry"), std::string::npos);
        EXPECT_EQ(keytoolAlias(cacerts_, JavaTrustInstaller::alias(corp)).find("trustedCertEntry"),
                  std::string::npos);
    }
}

// A store of a user's own that root rewrites stays the user's.
TEST_F(JavaTrustInstallerTest, KeepsTheOwnerGroupAndModeOfTheStoreWhereTheProcessMay) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file away needs root";
    }
    // The ids differ from root's and from each other, so a store rewritten through a new file that
    // root creates would show 0 for owner and group unless both are carried over. Swapping owner
    // and group would show as well.
    ASSERT_EQ(::chown(cacerts_.c_str(), 4242, 4343), 0);
    fs::permissions(cacerts_, fs::perms(0640));
    installer(home_.string()).install(*ca_, std::nullopt);
    struct stat status {};
    ASSERT_EQ(::stat(cacerts_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4242u);
    EXPECT_EQ(status.st_gid, 4343u);
    // The mask keeps the permission bits together with set-id and sticky bits and drops the file
    // type, which st_mode also holds.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_NE(keytoolAlias(cacerts_, JavaTrustInstaller::alias(*ca_)).find("trustedCertEntry"),
              std::string::npos);
}

TEST_F(JavaTrustInstallerTest, APkcs12StoreIsWrittenBackAsPkcs12InTheOlderLayout) {
    // Removes the store from SetUp, so that the one below jre/lib/security is the only one to be
    // found. The installer is not told the store type; it has to recognise PKCS12 on reading and
    // keep it on writing.
    fs::remove_all(home_ / "lib");
    fs::create_directories(home_ / "jre/lib/security");
    const auto store = home_ / "jre/lib/security/cacerts";
    makeStore(store, "PKCS12");
    auto java = installer(home_.string());
    java.install(*ca_, std::nullopt);
    const auto listed = testing::runCommand({"/usr/bin/keytool", "-list", "-v", "-keystore", store.string(),
                                             "-storepass", "changeit", "-storetype", "PKCS12"});
    EXPECT_NE(listed.out.find("Keystore type: PKCS12"), std::string::npos) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("keldrow-" + ca_->fingerprintSha256()), std::string::npos);
}

TEST_F(JavaTrustInstallerTest, KeepsTheStoresModeAndASymbolicLinkToTheSystemStore) {
    const auto shared = work_.path() / "etc-java" / "cacerts";
    fs::create_directories(shared.parent_path());
    fs::rename(cacerts_, shared);
    fs::permissions(shared, fs::perms(0644));
    // A rename onto the path in the JDK would replace the link with a plain file and leave the
    // shared store unchanged. The write must therefore go to the link's target, and the staging
    // file must be gone from that directory too.
    fs::create_symlink(shared, cacerts_);

    installer(home_.string()).install(*ca_, std::nullopt);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cacerts_)));
    EXPECT_EQ(fs::read_symlink(cacerts_), shared);
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms(0644));
    EXPECT_NE(keytoolAlias(shared, JavaTrustInstaller::alias(*ca_)).find("trustedCertEntry"),
              std::string::npos);
    EXPECT_TRUE(testing::listNames(shared.parent_path()) == std::vector<std::string>{"cacerts"});
}

TEST_F(JavaTrustInstallerTest, RefusesWithTheMessageTheUserCanActOn) {
    const auto notDirectory = work_.path() / "file";
    writeFile(notDirectory, "x");
    const auto empty = work_.path() / "empty-jdk";
    fs::create_directories(empty);
    struct Case {
        std::optional<std::string> javaHome;
        std::string password;
        std::string message;
    };
    // Each row spoils a single input and leaves the others usable, so the message can come from
    // that input alone. A JAVA_HOME of two spaces is treated like one that is unset, not like a
    // path that does not exist.
    const std::vector<Case> cases{
        {home_.string(), "",
         "The Java cacerts password is required. Enter the password for the selected JDK trust store and try "
         "again."},
        {std::nullopt, "changeit",
         "JAVA_HOME is not set. Set JAVA_HOME to the JDK whose cacerts trust store you want to use, then try "
         "again."},
        {"  ", "changeit",
         "JAVA_HOME is not set. Set JAVA_HOME to the JDK whose cacerts trust store you want to use, then try "
         "again."},
        {notDirectory.string(), "changeit",
         "JAVA_HOME does not point to a valid JDK directory. Set JAVA_HOME to a valid JDK location, then try "
         "again."},
        {empty.string(), "changeit",
         "The Java cacerts trust store was not found below JAVA_HOME. Set JAVA_HOME to a Java installation "
         "containing lib/security/cacerts, then try again."},
        {home_.string(), "wrong",
         "Unable to open Java cacerts. Check that JAVA_HOME points to the correct JDK and that the password "
         "is "
         "correct, then try again."},
    };
    const std::string bytes = readFile(cacerts_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Starts the count afresh for each row; otherwise the second row would already see two
        // prompts and fail the check for one.
        prompts_.clear();
        auto java = installer(c.javaHome, c.password);
        EXPECT_EQ(messageOf([&] { java.install(*ca_, std::nullopt); }), c.message);
        EXPECT_EQ(prompts_.size(), 1u);  // the password is asked before JAVA_HOME is looked at
    }
    EXPECT_EQ(readFile(cacerts_), bytes);
    // The cause is the second attempt's, the PKCS#12 one.
    auto java = installer(home_.string(), "wrong");
    EXPECT_NE(causeOf([&] { java.containsMatchingCertificate(*ca_, std::nullopt); }).find("PKCS#12"),
              std::string::npos);
}

// Breaks the save once while the temporary file is written and once when it should take the
// store's place. In both cases the user gets the same message, the store keeps its bytes and the
// directory holds nothing but the store.
TEST_F(JavaTrustInstallerTest, AFailedWriteLeavesTheStoreAndNoTemporaryFile) {
    const std::string bytes = readFile(cacerts_);
    for (const auto step : {testing::FileStep::WRITE_TEMPORARY, testing::FileStep::MOVE_ATOMICALLY}) {
        testing::FaultyFileOperations files;
        files.failAt(step);
        // Both kinds of move are made to fail together, so that a save which turns to the
        // replacing move when the atomic one fails cannot succeed that way.
        if (step == testing::FileStep::MOVE_ATOMICALLY)
            files.failAt(testing::FileStep::MOVE_REPLACING);
        auto java = installer(home_.string(), "changeit", files);
        EXPECT_EQ(
            messageOf([&] { java.install(*ca_, std::nullopt); }),
            "Unable to install the certificate in Java cacerts. Check the JDK location, password, and file "
            "permissions, then try again.");
        EXPECT_EQ(readFile(cacerts_), bytes);
        EXPECT_TRUE(testing::listNames(cacerts_.parent_path()) == std::vector<std::string>{"cacerts"});
    }
}

// A change holds the lock of the directory of the file it rewrites (where a
// link to the system-wide store leads) from its read to its write and the read
// that checks it; a look takes none, and a lock that cannot be had changes
// nothing.
TEST_F(JavaTrustInstallerTest, AChangeReadsAndWritesUnderTheLockOfTheStoresRealDirectory) {
    const auto shared = work_.path() / "etc-java" / "cacerts";
    fs::create_directories(shared.parent_path());
    fs::rename(cacerts_, shared);
    fs::create_symlink(shared, cacerts_);
    // Gives each operation file operations of its own, so the log holds the steps of that
    // operation only. A step reads as a kind, a space and a path; "lock-directory /x/etc-java"
    // gives the kind "lock-directory". Kinds other than the three compared are dropped, so further
    // steps may be added without breaking the test.
    const auto stepsOf = [&](const auto& operation) {
        testing::FaultyFileOperations files;
        operation(installer(home_.string(), "changeit", files));
        std::vector<std::string> kinds;
        for (const std::string& step : files.steps()) {
            const std::string kind = step.substr(0, step.find(' '));
            if (kind == "lock-directory") {
                EXPECT_EQ(step, "lock-directory " + shared.parent_path().string());
            }
            if (kind == "lock-directory" || kind == "read" || kind == "move-atomically") {
                kinds.push_back(kind);
            }
        }
        return kinds;
    };
    const std::vector<std::string> change{"lock-directory", "read", "move-atomically", "read"};
    EXPECT_EQ(stepsOf([&](const JavaTrustInstaller& java) { java.install(*ca_, std::nullopt); }), change);
    // This has to follow the install: an uninstall that finds no matching entry writes nothing,
    // and its steps would then lack the move and the second read.
    EXPECT_EQ(stepsOf([&](const JavaTrustInstaller& java) { java.uninstall(*ca_, std::nullopt); }), change);
    EXPECT_EQ(stepsOf([&](const JavaTrustInstaller& java) {
                  java.containsMatchingCertificate(*ca_, std::nullopt);
              }),
              std::vector<std::string>{"read"});

    // Read after the install and uninstall above, so the bytes are those of the store as it stands
    // now. With the lock refused, install must fail with its usual message before it changes them.
    const std::string bytes = readFile(shared);
    testing::FaultyFileOperations files;
    files.failAt(testing::FileStep::LOCK);
    auto java = installer(home_.string(), "changeit", files);
    EXPECT_EQ(messageOf([&] { java.install(*ca_, std::nullopt); }),
              "Unable to install the certificate in Java cacerts. Check the JDK location, password, and file "
              "permissions, then try again.");
    EXPECT_EQ(readFile(shared), bytes);
}

TEST_F(JavaTrustInstallerTest, AKillDuringASaveLeavesTheOldStoreOrTheNewAndTheNextRunWorks) {
    const int killed = keldrow::testing::killWhileWriting(
        60,
        [&](std::uint64_t round) {
            auto java = installer(home_.string());
            // Odd rounds install and even rounds remove, so the store keeps going back and forth
            // between two contents. Repeated removals would write nothing once the entry was gone,
            // and there would be no save left to kill.
            if (round % 2 == 1) {
                java.install(*ca_, std::nullopt);
            } else {
                java.uninstall(*ca_, std::nullopt);
            }
        },
        [&] {
            const auto listed = installer(home_.string()).listCertificates(std::nullopt);
            // One entry is the store without the CA and two is the store with it. Any other count,
            // or a listing that throws, means that a kill left a store between the two states.
            EXPECT_TRUE(listed.size() == 1 || listed.size() == 2) << listed.size();
        });
    // What the Java runtime itself reads must still be a store it opens.
    EXPECT_NE(keytoolAlias(cacerts_, "other").find("trustedCertEntry"), std::string::npos);
    // Without enough kills the checks above would have proved nothing, as each save might have run
    // to its end.
    EXPECT_GE(killed, keldrow::testing::minimumKills);

    auto java = installer(home_.string());
    // The last round may have left the store in either state, and the install must end with two
    // entries from both: "other" and a single entry for the CA.
    java.install(*ca_, std::nullopt);
    EXPECT_TRUE(java.containsMatchingCertificate(*ca_, std::nullopt));
    EXPECT_EQ(java.listCertificates(std::nullopt).size(), 2U);
}

// A killed change leaves its staging copy, a whole copy of the store, beside
// it: the next change sweeps such copies under the lock, and nothing else.
TEST_F(JavaTrustInstallerTest, AChangeSweepsTheStagingCopiesKilledRunsLeft) {
    const fs::path directory = cacerts_.parent_path();
    const std::string store = readFile(cacerts_);
    // Both names have six letters or digits between the prefix and ".tmp", and both files hold the
    // bytes of a whole store, like a copy left by a killed save.
    for (const char* name : {".keldrow-cacerts-a1B2c3.tmp", ".keldrow-cacerts-Zz9Yy8.tmp"}) {
        keldrow::testing::writeFile(directory / name, store);
    }
    // Near misses of the staging name: one has five characters where six are expected, one goes on
    // after ".tmp", and one is an unrelated file. A looser pattern would delete them.
    const std::vector<std::string> kept{".keldrow-cacerts-short.tmp", ".keldrow-cacerts-a1B2c3.tmp.old", "notes"};
    for (const std::string& name : kept) {
        keldrow::testing::writeFile(directory / name, "not ours");
    }
    const auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(directory)) {
            found.push_back(entry.path().filename().string());
        }
        // A directory iterator gives its entries in no fixed order, so both this list and the
        // expected one are sorted before they are compared.
        std::sort(found.begin(), found.end());
        return found;
    };
    auto java = installer(home_.string());
    EXPECT_TRUE(java.listCertificates(std::nullopt).size() > 0);
    // Three kept files, two staging copies and the store make six names. After the install four
    // are left, the kept files and the store.
    EXPECT_EQ(names().size(), kept.size() + 3);  // a look sweeps nothing
    java.install(*ca_, std::nullopt);
    std::vector<std::string> expected = kept;
    expected.push_back("cacerts");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
}

}  // namespace
}  // namespace keldrow::cli::service::trust
