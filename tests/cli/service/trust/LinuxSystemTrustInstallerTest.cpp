/*
 * Checks how a Linux trust installer finds the anchor directory of a distribution, changes it
 * through sudo, and judges trust by the CA bundle that a refresh tool builds. A sandbox supplies a
 * root directory and a scripted sudo that logs its runs, so a test can compare the exact commands
 * of a change and the absence of any for a read. The installer gets the system name by callback,
 * which lets the tests choose the platform. Some tests let the scripted refresh build the bundle,
 * while others write anchors and bundle by hand to reach states that a finished refresh would not
 * leave. Failure tests make validation, copy or refresh fail and compare what the user is told.
 */
#include "cli/service/trust/LinuxSystemTrustInstaller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "cert/x509/CertificateCodec.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/trust/TrustTestSupport.h"
#include "util/Errors.h"

namespace keldrow::cli::service::trust {
namespace {

using namespace std::chrono_literals;
namespace support = keldrow::testing;
using Runs = std::vector<std::vector<std::string>>;

using support::trust::causeOf;
using support::trust::failureOf;

// A root directory standing in for "/", with a stand-in sudo in front of PATH.
// The stand-in logs every run, refuses any absolute path outside the test's
// directory (so a test can never reach this machine's own trust store), runs
// install and rm for real inside the root, and stands in for the refresh tools:
// the bundle of the first layout present gets the PEM anchors, in the directory
// and below it, as the real tools skip any other, and then the root's
// "elsewhere.pem" (what the distribution's own certificates would add).
class LinuxSandbox {
  public:
    // The first argument is the exit status of "sudo -v". The second makes "install" print a
    // refusal and exit with that status; left empty, the real install runs.
    explicit LinuxSandbox(const std::string& sudoValidationStatus = "0",
                          const std::string& installStatus = "")
        : path_(dir_ / "bin") {
        const std::string sandbox = dir_.path().string();
        // The script answers "-v" first, then demands "-n" and exits 96 without it, so a command
        // that could stop to ask for a password fails. An absolute path outside the sandbox exits
        // 97 before anything runs. Any command other than install and rm counts as a refresh. The
        // layout table stands in the order in which the installer searches, since both take the
        // first directory that exists. With only usr/local/share/ca-certificates present, the
        // bundle goes to etc/ssl/certs/ca-certificates.crt.
        support::trust::writeRecordingTool(
            dir_ / "bin" / "sudo", log(),
            "root='" + (dir_ / "root").string() +
                "'\n"
                "if [ \"$1\" = -v ]; then exit " +
                sudoValidationStatus +
                "; fi\n"
                "[ \"$1\" = -n ] || exit 96; shift\n"
                "for a in \"$@\"; do case \"$a\" in /*) case \"$a\" in '" +
                sandbox +
                "'/*) ;; *) echo \"outside the sandbox: $a\" >&2; exit 97;; esac;; "
                "esac; done\n"
                "case \"$1\" in\n"
                "  install) " +
                (installStatus.empty() ? "" : "echo 'install: refused' >&2; exit " + installStatus + ";") +
                " exec /usr/bin/install \"${@:2}\";;\n"
                "  rm) exec /bin/rm \"${@:2}\";;\n"
                "  *) [ -e \"$root/slow-refresh\" ] && sleep 30\n"
                "     while read -r anchors bundle; do\n"
                "       [ -d \"$root/$anchors\" ] || continue\n"
                "       mkdir -p \"$(dirname \"$root/$bundle\")\"\n"
                "       { find -L \"$root/$anchors\" -type f | sort | while read -r f; do\n"
                "           grep -qs -- '-----BEGIN CERTIFICATE-----' \"$f\" && cat \"$f\"\n"
                "         done; cat \"$root/elsewhere.pem\" 2>/dev/null; } > \"$root/$bundle\"\n"
                "       break\n"
                "     done <<'LAYOUTS'\n"
                "etc/pki/ca-trust/source/anchors etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem\n"
                "usr/local/share/ca-certificates etc/ssl/certs/ca-certificates.crt\n"
                "etc/ca-certificates/trust-source/anchors etc/ca-certificates/extracted/tls-ca-bundle.pem\n"
                "usr/share/pki/trust/anchors var/lib/ca-certificates/ca-bundle.pem\n"
                "LAYOUTS\n"
                "     echo refreshed;;\n"
                "esac\n");
        // The root starts empty, without any anchor directory, so a test has no known layout until
        // it creates one.
        std::filesystem::create_directories(dir_ / "root");
    }

    std::filesystem::path root() const { return dir_ / "root"; }
    std::filesystem::path log() const { return dir_ / "sudo.log"; }
    const support::TempDirectory& dir() const { return dir_; }

    // The logged runs without the stand-in's own path.
    Runs runs() const {
        Runs runs = support::trust::recordedRuns(log());
        for (auto& run : runs) {
            // The first word of a logged run is the script's full path, which changes with each
            // temporary directory. Reduced to its file name it becomes "sudo" and can be compared
            // with fixed lists.
            run.front() = std::filesystem::path(run.front()).filename().string();
        }
        return runs;
    }

  private:
    // Declared before path_ because members are built in the order of declaration and path_ is
    // made from a path inside this directory.
    support::TempDirectory dir_;
    support::trust::PathPrefix path_;
};

// The order of the members matters: the sandbox comes first because the installer takes its root
// and the CA file is written into its directory. The installer is told that it runs on Linux
// whatever the host is.
struct LinuxInstallerTest : ::testing::Test {
    LinuxSandbox sandbox;
    ExternalProcessRunner runner{20s};
    LinuxSystemTrustInstaller installer{runner, [] { return "Linux"; }, sandbox.root()};
    TrustCertificate ca =
        support::trust::writeTrustCertificate(sandbox.dir().path(), support::trust::makeCa());
};

TEST_F(LinuxInstallerTest, InstallsVerifiesAndRemovesInEachLayout) {
    struct Layout {
        std::string directory;
        std::vector<std::string> refresh;
        std::string suffix;
        std::string bundle;
    };
    // Each row pairs an anchor directory with its refresh command, the suffix of the anchor file
    // and the bundle to read. Two rows share the command update-ca-certificates but differ in
    // suffix and bundle, so the command alone does not identify a layout.
    const Layout layouts[] = {
        {"etc/pki/ca-trust/source/anchors",
         {"update-ca-trust", "extract"},
         ".pem",
         "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
        {"usr/local/share/ca-certificates",
         {"update-ca-certificates"},
         ".crt",
         "etc/ssl/certs/ca-certificates.crt"},
        {"etc/ca-certificates/trust-source/anchors",
         {"trust", "extract-compat"},
         ".crt",
         "etc/ca-certificates/extracted/tls-ca-bundle.pem"},
        {"usr/share/pki/trust/anchors",
         {"update-ca-certificates"},
         ".pem",
         "var/lib/ca-certificates/ca-bundle.pem"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.directory);
        // The directory of the round before would still exist and could win the search over the
        // one under test. The log goes as well, so the list compared at the end holds this round's
        // runs only.
        std::filesystem::remove_all(sandbox.root());
        std::filesystem::remove(sandbox.log());
        const std::filesystem::path directory = sandbox.root() / layout.directory;
        std::filesystem::create_directories(directory);
        const std::filesystem::path anchor =
            directory / ("keldrow-" + ca.fingerprintSha256() + layout.suffix);

        // At this point there is neither an anchor nor a bundle; a missing file reads as "not
        // present" and not as an error.
        EXPECT_FALSE(installer.containsMatchingCertificate(ca, std::nullopt));
        installer.install(ca, std::nullopt);
        EXPECT_TRUE(installer.containsMatchingCertificate(ca, std::nullopt));
        EXPECT_EQ(LinuxSystemTrustInstaller::TrustLayout::detect(sandbox.root())->bundle,
                  sandbox.root() / layout.bundle);
        EXPECT_EQ(support::readFile(anchor), support::readFile(ca.sourcePath()));
        EXPECT_EQ(support::permissionsOf(anchor), std::filesystem::perms(0644));

        installer.uninstall(ca, std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(anchor));
        EXPECT_FALSE(installer.containsMatchingCertificate(ca, std::nullopt));

        std::vector<std::string> refresh{"sudo", "-n"};
        refresh.insert(refresh.end(), layout.refresh.begin(), layout.refresh.end());
        // Validation comes before each change and a refresh after it. The three presence checks
        // made in between add no run, which shows that reading needs no sudo.
        const Runs expected = {
            {"sudo", "-v"},
            {"sudo", "-n", "install", "-m", "0644", ca.sourcePath().string(), anchor.string()},
            refresh,
            {"sudo", "-v"},
            {"sudo", "-n", "rm", "-f", anchor.string()},
            refresh,
        };
        EXPECT_EQ(sandbox.runs(), expected);
    }
}

TEST_F(LinuxInstallerTest, TheFirstExistingLayoutWins) {
    std::filesystem::create_directories(sandbox.root() / "usr/local/share/ca-certificates");
    std::filesystem::create_directories(sandbox.root() / "usr/share/pki/trust/anchors");
    // Creates only the parent, because the anchor directory itself is to be a link. Three layouts
    // exist now, and the expected winner is the one created last, so the choice follows the
    // installer's own order and not the age of the directories.
    std::filesystem::create_directories(sandbox.root() / "etc/pki/ca-trust/source");
    // A link to a directory counts as the directory.
    std::filesystem::create_directories(sandbox.dir() / "anchors-elsewhere");
    std::filesystem::create_directory_symlink(sandbox.dir() / "anchors-elsewhere",
                                              sandbox.root() / "etc/pki/ca-trust/source/anchors");
    const auto layout = LinuxSystemTrustInstaller::TrustLayout::detect(sandbox.root());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->directory, sandbox.root() / "etc/pki/ca-trust/source/anchors");
    EXPECT_EQ(layout->refreshCommand, (std::vector<std::string>{"update-ca-trust", "extract"}));
    EXPECT_EQ(layout->certificatePath(ca).filename(), "keldrow-" + ca.fingerprintSha256() + ".pem");
    // Without a root, the known layouts are the plain absolute paths of a real system; detect puts
    // them below the root it is given.
    EXPECT_EQ(LinuxSystemTrustInstaller::TrustLayout::known().front().directory,
              std::filesystem::path("/etc/pki/ca-trust/source/anchors"));
}

// The two changes fail with different messages, as the advice to install by hand makes no sense
// for a removal. Reads treat a system without a known layout as one that holds nothing. The empty
// log shows that even the sudo validation is not reached.
TEST_F(LinuxInstallerTest, WithoutAKnownLayoutChangesRefuseAndReadsFindNothing) {
    EXPECT_EQ(
        failureOf([&] { installer.install(ca, std::nullopt); }),
        "Unsupported Linux trust-store layout. Install manually or use a distribution-specific trust-store "
        "configuration.");
    EXPECT_EQ(failureOf([&] { installer.uninstall(ca, std::nullopt); }),
              "Unsupported Linux trust-store layout; unable to locate the installed CA file.");
    EXPECT_FALSE(installer.containsMatchingCertificate(ca, std::nullopt));
    EXPECT_TRUE(installer.listCertificates(std::nullopt).empty());
    EXPECT_TRUE(sandbox.runs().empty());
}

TEST_F(LinuxInstallerTest, RefusesEverythingButTheTargetOffLinux) {
    // A valid layout is present, so a refusal can only come from the system name. An empty name is
    // refused like that of another system, while target() still answers.
    std::filesystem::create_directories(sandbox.root() / "usr/local/share/ca-certificates");
    for (const std::string name : {"Mac OS X", "Windows 11", ""}) {
        SCOPED_TRACE(name);
        const LinuxSystemTrustInstaller other(
            runner, [name] { return name; }, sandbox.root());
        const std::string message = "The Linux system trust target is supported only on Linux";
        EXPECT_EQ(failureOf([&] { other.install(ca, std::nullopt); }), message);
        EXPECT_EQ(failureOf([&] { other.uninstall(ca, std::nullopt); }), message);
        EXPECT_EQ(failureOf([&] { other.containsMatchingCertificate(ca, std::nullopt); }), message);
        EXPECT_EQ(failureOf([&] { other.listCertificates(std::nullopt); }), message);
        EXPECT_EQ(other.target(), "linux-system");
    }
    EXPECT_TRUE(sandbox.runs().empty());
}

TEST_F(LinuxInstallerTest, PresenceComparesTheWholeCertificateInTheAnchorFileAndTheBundle) {
    const auto directory = sandbox.root() / "usr/local/share/ca-certificates";
    std::filesystem::create_directories(directory);
    const auto bundle = sandbox.root() / "etc/ssl/certs/ca-certificates.crt";
    std::filesystem::create_directories(bundle.parent_path());
    const std::string other = support::trust::pemOf(support::trust::makeCa("Other"));
    // The wanted certificate stands between two others and below a line of plain text, so the
    // reader has to skip what is not PEM and look beyond the first certificate.
    support::writeFile(bundle,
                       "# a comment line\n" + other + support::trust::pemOf(ca.certificate()) + other);
    const auto anchor = directory / ("keldrow-" + ca.fingerprintSha256() + ".crt");
    // The file name carries the CA's fingerprint while its content is another certificate.
    // Presence must be false although the bundle holds the CA, so the name counts for nothing.
    support::writeFile(anchor, other);
    EXPECT_FALSE(installer.containsMatchingCertificate(ca, std::nullopt));

    // The anchor is now raw DER, not PEM, and has to be recognised as the same certificate.
    support::writeFile(anchor, ca.certificate().der());
    EXPECT_TRUE(installer.containsMatchingCertificate(ca, std::nullopt));

    // What TLS clients read decides: an anchor the refresh did not take (it
    // failed, or skipped the file) is not trust.
    support::writeFile(bundle, other);
    EXPECT_FALSE(installer.containsMatchingCertificate(ca, std::nullopt));
    std::filesystem::remove(bundle);
    EXPECT_FALSE(installer.containsMatchingCertificate(ca, std::nullopt));
    // A bundle that is there but cannot be parsed is an error, unlike the missing one above.
    // Taking it for "not present" would hide from the user that the trust state is unknown.
    support::writeFile(bundle, other + "-----BEGIN CERTIFICATE-----\nnot base64\n");
    EXPECT_EQ(failureOf([&] { installer.containsMatchingCertificate(ca, std::nullopt); }),
              "Unable to read the system CA bundle " + bundle.string() +
                  ". Check that it is readable, then run the command again.");
    // Puts back a good bundle, so that the next failure can only come from the anchor file, which
    // then holds the CA twice. One anchor file is expected to hold one certificate, even if both
    // copies are the right one.
    support::writeFile(bundle, support::trust::pemOf(ca.certificate()));

    support::writeFile(anchor,
                       support::trust::pemOf(ca.certificate()) + support::trust::pemOf(ca.certificate()));
    EXPECT_EQ(failureOf([&] { installer.containsMatchingCertificate(ca, std::nullopt); }),
              "Unable to read the installed Linux CA certificate");
    EXPECT_TRUE(sandbox.runs().empty());  // no sudo for reading
}

TEST_F(LinuxInstallerTest, ListsEveryCertificateOfTheSuffixedFiles) {
    const auto directory = sandbox.root() / "usr/local/share/ca-certificates";
    // A directory whose name ends in the suffix. It must be passed over, and the listing does not
    // go down into it, so the unreadable inner.crt causes no error.
    std::filesystem::create_directories(directory / "nested.crt");
    const auto first = support::trust::makeCa("First");
    const auto second = support::trust::makeCa("Second", true);
    support::writeFile(directory / "bundle.crt",
                       support::trust::pemOf(first) + support::trust::pemOf(second));
    support::writeFile(directory / "empty.crt", "");
    support::writeFile(directory / "ignored.pem", "not looked at");
    // The suffix is compared with its case: this file and the .pem one hold plain text that would
    // make the listing fail if either were read.
    support::writeFile(directory / "UPPER.CRT", "not looked at either");
    support::writeFile(directory / "nested.crt" / "inner.crt", "below the directory");
    support::writeFile(sandbox.dir() / "target.pem", support::trust::pemOf(first));
    std::filesystem::create_symlink(sandbox.dir() / "target.pem", directory / "link.crt");
    // A link that leads nowhere is skipped without an error, while link.crt is followed and listed
    // under its own name, not that of its target.
    std::filesystem::create_symlink(sandbox.dir() / "missing.pem", directory / "dangling.crt");

    auto entries = installer.listCertificates(std::nullopt);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.alias() < b.alias(); });
    ASSERT_EQ(entries.size(), 3u);
    // An alias is the file name and the position of the certificate in the file, counted from
    // zero. The two certificates in bundle.crt become "bundle.crt-0" and "bundle.crt-1", and the
    // empty file adds nothing. No CA bundle exists in this test, so the entries come from the
    // anchor files alone.
    EXPECT_EQ(entries[0].alias(), "bundle.crt-0");
    EXPECT_EQ(entries[1].alias(), "bundle.crt-1");
    EXPECT_EQ(entries[2].alias(), "link.crt-0");
    EXPECT_EQ(entries[1].subject(), "CN=Second");
    EXPECT_TRUE(entries[1].keldrowCertificate());
    EXPECT_EQ(entries[2].store(), directory.string());
    EXPECT_EQ(entries[2].target(), "linux-system");

    // Raw DER in a suffixed file is refused by the listing, though the presence check accepts it
    // for keldrow's own anchor. One such file fails the whole listing: the message names the
    // directory and its cause names the file.
    support::writeFile(directory / "broken.crt", std::string(first.der()));
    const auto list = [&] { installer.listCertificates(std::nullopt); };
    EXPECT_EQ(failureOf(list), "Unable to enumerate Linux trust store " + directory.string());
    EXPECT_EQ(causeOf(list),
              "Unable to read Linux trust-store certificate " + (directory / "broken.crt").string());
}

// Builds its own sandbox for each case, since the statuses of the scripted sudo are fixed when the
// sandbox is made. The expected runs end at the command that failed: no copy after a refused
// validation, and no refresh after a refused copy.
TEST(LinuxInstallerFailureTest, ARefusedValidationOrCopyStopsTheSteps) {
    struct Case {
        std::string validation, install;
        Runs runs;
        std::string message;
    };
    const ExternalProcessRunner runner(20s);
    const Case cases[] = {
        {"1", "", {{"sudo", "-v"}}, "External process failed (exit 1): sudo"},
        {"0",
         "3",
         {{"sudo", "-v"}, {"sudo", "-n", "install"}},
         "External process failed (exit 3): sudo: install: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LinuxSandbox sandbox(c.validation, c.install);
        const TrustCertificate ca =
            support::trust::writeTrustCertificate(sandbox.dir().path(), support::trust::makeCa());
        const auto directory = sandbox.root() / "usr/local/share/ca-certificates";
        std::filesystem::create_directories(directory);
        const LinuxSystemTrustInstaller installer(
            runner, [] { return "Linux"; }, sandbox.root());
        EXPECT_EQ(failureOf([&] { installer.install(ca, std::nullopt); }), c.message);
        Runs runs = sandbox.runs();
        for (auto& run : runs) {
            // Keeps at most the first three words, since the rest are paths and options. The
            // minimum matters because resize also lengthens: "sudo -v" has two words and would
            // gain an empty third.
            run.resize(std::min<std::size_t>(run.size(), 3));
        }
        EXPECT_EQ(runs, c.runs);
        EXPECT_TRUE(std::filesystem::is_empty(directory));
    }
}

// A refresh the runner ends at its time-out is named as one in the next step,
// not taken for a refusal of the superuser.
TEST(LinuxInstallerFailureTest, ARefreshEndedAtTheTimeOutIsNamedAsOne) {
    LinuxSandbox sandbox;
    // One second is far below the 30 that the script sleeps when slow-refresh exists. The sleep
    // sits in the refresh branch only, so validation, copy and removal finish in time and the
    // time-out falls on the refresh.
    const ExternalProcessRunner runner(1s);
    const TrustCertificate ca =
        support::trust::writeTrustCertificate(sandbox.dir().path(), support::trust::makeCa());
    std::filesystem::create_directories(sandbox.root() / "usr/local/share/ca-certificates");
    support::writeFile(sandbox.root() / "slow-refresh", "");
    const LinuxSystemTrustInstaller installer(runner, [] { return "Linux"; }, sandbox.root());
    const std::string next =
        "'update-ca-certificates' did not finish within 1 seconds and was ended; run it as the superuser and "
        "let it finish, then run the command again.";
    for (const bool installing : {true, false}) {
        SCOPED_TRACE(installing ? "install" : "remove");
        try {
            installing ? installer.install(ca, std::nullopt) : installer.uninstall(ca, std::nullopt);
            ADD_FAILURE() << "no failure";
        } catch (const failure::CliUserMessageException& e) {
            EXPECT_EQ(e.nextAction(), next);
            // The bare throw hands the exception that is being handled to causeOf once more. It
            // works only inside this catch block, while that exception is still active.
            EXPECT_EQ(causeOf([&] { throw; }), "External process timed out after 1 seconds: sudo");
        }
        // The failed install leaves no anchor, and the script slept before it could write a
        // bundle. Both are written by hand, so that the second round removes a CA that is really
        // installed.
        if (installing) {
            // The anchor goes again; the removal then has one whose refresh fails.
            support::writeFile(sandbox.root() / "usr/local/share/ca-certificates" /
                                   ("keldrow-" + ca.fingerprintSha256() + ".crt"),
                               support::trust::pemOf(ca.certificate()));
            support::writeFile(sandbox.root() / "etc/ssl/certs/ca-certificates.crt",
                               support::trust::pemOf(ca.certificate()));
        }
    }
}

// A removal does not stop because the anchor is missing: "rm -f" succeeds without the file, and
// the refresh still brings a stale bundle up to date. This holds when neither an anchor nor the
// bundle has the CA.
TEST_F(LinuxInstallerTest, RemovingWhatIsNotInstalledStillValidatesAndRefreshes) {
    const auto directory = sandbox.root() / "usr/local/share/ca-certificates";
    std::filesystem::create_directories(directory);
    installer.uninstall(ca, std::nullopt);
    const Runs expected = {
        {"sudo", "-v"},
        {"sudo", "-n", "rm", "-f", (directory / ("keldrow-" + ca.fingerprintSha256() + ".crt")).string()},
        {"sudo", "-n", "update-ca-certificates"}};
    EXPECT_EQ(sandbox.runs(), expected);
}

// keldrow's anchor and the bundle, and other anchor files of the same CA, as
// presence reports them: installed only through keldrow's anchor in the
// bundle; removable whenever that anchor is there or the bundle holds the CA.
TEST_F(LinuxInstallerTest, PresenceNamesWhatHoldsTheCa) {
    const auto directory = sandbox.root() / "usr/local/share/ca-certificates";
    const auto bundle = sandbox.root() / "etc/ssl/certs/ca-certificates.crt";
    const auto anchor = directory / ("keldrow-" + ca.fingerprintSha256() + ".crt");
    const std::string pem = support::trust::pemOf(ca.certificate());
    const std::string other = support::trust::pemOf(support::trust::makeCa("Other"));
    struct Case {
        std::string name;
        bool anchored, inBundle, otherAnchors;
        bool present, removable;
        std::string remark;
    };
    // The expected order of the names in a remark: the file in the anchor directory first, then
    // the one below it. Presence looks into subdirectories here, whereas the listing stays at the
    // top level.
    const std::string others =
        (directory / "corp-root.crt").string() + ", " + (directory / "nested/corp.crt").string();
    // In each row, present is "anchored and inBundle" and removable is "anchored or inBundle".
    // Take "other anchors only": without keldrow's anchor but with the CA in the bundle, present
    // is false, removable is true, and the remark names the files that hold it. An anchor of
    // someone else's outside the bundle yields no remark.
    const Case cases[] = {
        {"keldrow's anchor in the bundle", true, true, false, true, true, ""},
        {"and other anchors", true, true, true, true, true,
         "It is also held in " + others + ", which keldrow did not add and does not remove."},
        {"keldrow's anchor out of the bundle", true, false, true, false, true,
         "keldrow's anchor file " + anchor.string() + " holds it, but the system CA bundle " +
             bundle.string() + " does not: the last refresh of the system trust did not take it."},
        {"other anchors only", false, true, true, false, true,
         "The system trusts it through " + others + ", which keldrow did not add."},
        {"the bundle only", false, true, false, false, true,
         "The system CA bundle " + bundle.string() + " holds it, but no anchor file in " +
             directory.string() + " does."},
        {"other anchors not yet refreshed", false, false, true, false, false, ""},
        {"nothing", false, false, false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty root, so files of an earlier row cannot add to a remark.
        // Creating the nested directory also creates the anchor directory, by which the layout is
        // found.
        std::filesystem::remove_all(sandbox.root());
        std::filesystem::create_directories(directory / "nested");
        std::filesystem::create_directories(bundle.parent_path());
        // Never named: another CA, the CA without the suffix, a damaged file.
        support::writeFile(directory / "other.crt", other);
        support::writeFile(directory / "corp-root.pem", pem);
        // A foreign file that cannot be parsed is passed over when the holders of the CA are
        // searched. The listing, in contrast, fails on a file of that suffix which it cannot read.
        support::writeFile(directory / "damaged.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n");
        if (c.anchored) {
            support::writeFile(anchor, pem);
        }
        if (c.otherAnchors) {
            // The CA is the second certificate of this file, so the search for holders has to read
            // beyond the first.
            support::writeFile(directory / "corp-root.crt", other + pem);
            support::writeFile(directory / "nested/corp.crt", pem);
        }
        // Written by hand, without a refresh, because several rows need a bundle that disagrees
        // with the anchors. The other CA is in it each time, so the bundle is readable and not
        // empty even where the wanted CA is absent.
        support::writeFile(bundle, other + (c.inBundle ? pem : ""));
        const TrustStorePresence presence = installer.containsMatchingCertificate(ca, std::nullopt);
        EXPECT_EQ(presence.present, c.present);
        EXPECT_EQ(presence.removable, c.removable);
        EXPECT_EQ(presence.remark, c.remark);
    }
    EXPECT_TRUE(sandbox.runs().empty());
}

// keldrow's anchor goes whatever the bundle holds; a removal that leaves the
// refreshed bundle holding the CA fails and says what still holds it, and what
// only other anchor files hold is left without a run of sudo.
TEST_F(LinuxInstallerTest, RemovalFailsWhileTheBundleStillHoldsTheCa) {
    const auto directory = sandbox.root() / "usr/local/share/ca-certificates";
    std::filesystem::create_directories(directory);
    const auto bundle = (sandbox.root() / "etc/ssl/certs/ca-certificates.crt").string();
    const auto anchor = directory / ("keldrow-" + ca.fingerprintSha256() + ".crt");
    const auto corp = directory / "corp-root.crt";
    const std::string pem = support::trust::pemOf(ca.certificate());
    const Runs removal = {{"sudo", "-v"},
                          {"sudo", "-n", "rm", "-f", anchor.string()},
                          {"sudo", "-n", "update-ca-certificates"}};
    // Joins the message and the next step into one string, so that a single comparison covers
    // both. A removal that succeeds gives "<no conflict>", and an exception of another type passes
    // through and fails the test.
    const auto conflict = [&](const std::function<void()>& action) {
        try {
            action();
        } catch (const failure::CliUserMessageException& e) {
            EXPECT_EQ(e.reason(), failure::CliFailureReason::CONFLICT);
            return std::string(e.what()) + "\nNext: " + e.nextAction().value_or("");
        }
        return std::string("<no conflict>");
    };
    const auto remove = [&] { installer.uninstall(ca, std::nullopt); };
    // Deletes the log before the action, so the result holds only the runs of that action. When
    // nothing was run there is no log at all, and that has to compare equal to an empty list.
    const auto runsOf = [&](const std::function<void()>& action) {
        std::filesystem::remove(sandbox.log());
        action();
        return sandbox.runs();
    };

    // The foreign anchor is there before the install, so the refreshed bundle holds the CA from
    // two files. Removing keldrow's anchor then takes away only one of its sources.
    support::writeFile(corp, pem);
    installer.install(ca, std::nullopt);
    std::string outcome;
    EXPECT_EQ(runsOf([&] { outcome = conflict(remove); }), removal);
    EXPECT_EQ(outcome,
              "keldrow's anchor file " + anchor.string() + " was removed, but the system CA bundle " +
                  bundle + " still holds the CA through " + corp.string() +
                  ", which keldrow did not add, so it was left in place.\nNext: Delete " + corp.string() +
                  " as the superuser and run 'update-ca-certificates' if this system should no longer "
                  "trust the CA.");
    EXPECT_FALSE(std::filesystem::exists(anchor));
    EXPECT_EQ(support::readFile(corp), pem);

    // keldrow's anchor is gone and the bundle holds the CA through corp-root.crt alone. Another
    // refresh could not change that, so the removal fails at once, and its message no longer says
    // that an anchor was removed.
    EXPECT_EQ(runsOf([&] { outcome = conflict(remove); }), Runs{});
    EXPECT_EQ(outcome,
              "The system CA bundle " + bundle + " holds the CA through " + corp.string() +
                  ", which keldrow did not add, so it was left in place.\nNext: Delete " + corp.string() +
                  " as the superuser and run 'update-ca-certificates' if this system should no longer "
                  "trust the CA.");

    // From outside the anchor directory: the refresh runs, and what holds the
    // CA cannot be named.
    std::filesystem::remove(corp);
    // The script appends this file to each bundle it builds. The CA therefore survives the refresh
    // although no anchor file holds it any more.
    support::writeFile(sandbox.root() / "elsewhere.pem", pem);
    EXPECT_EQ(runsOf([&] { outcome = conflict(remove); }), removal);
    EXPECT_EQ(outcome,
              "The system CA bundle " + bundle +
                  " holds the CA from a source other than the anchor files of " + directory.string() +
                  ", which keldrow did not add, so the system still trusts it.\nNext: "
                  "Find where the system takes the CA from and remove it there as the superuser, then "
                  "run 'update-ca-certificates', if this system should no longer trust the CA.");

    // A bundle that a failed refresh left holding the CA is rebuilt.
    std::filesystem::remove(sandbox.root() / "elsewhere.pem");
    // The bundle still has the CA from the last refresh, but no source for it is left. Running the
    // removal without the conflict helper means that a failure here would end the test; the
    // refresh must leave a bundle without the CA.
    EXPECT_EQ(runsOf(remove), removal);
    EXPECT_FALSE(installer.containsMatchingCertificate(ca, std::nullopt).removable);

    // keldrow's anchor that a failed refresh left out of the bundle is removed.
    support::writeFile(anchor, pem);
    // The anchor was written without a refresh, so the bundle lacks the CA and presence is false.
    // Removable must still be true, or a caller relying on it would leave the file behind for the
    // next refresh to take up.
    ASSERT_TRUE(installer.containsMatchingCertificate(ca, std::nullopt).removable);
    EXPECT_EQ(runsOf(remove), removal);
    EXPECT_FALSE(std::filesystem::exists(anchor));
}

}  // namespace
}  // namespace keldrow::cli::service::trust
