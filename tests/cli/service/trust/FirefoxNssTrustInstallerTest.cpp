#include "cli/service/trust/FirefoxNssTrustInstaller.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cert/x509/CertificateCodec.h"
#include "cli/service/trust/TrustTestSupport.h"
#include "support/Command.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {
namespace {

using namespace std::chrono_literals;
namespace support = keldrow::testing;
using Runs = std::vector<std::vector<std::string>>;

using support::trust::failureOf;

const char* nssCertutil = "/usr/bin/certutil";

// A Firefox profile with a real NSS database made by certutil in a temporary
// directory; this machine's own profiles are never touched.
std::filesystem::path makeProfile(const support::TempDirectory& dir, const std::string& scheme,
                                  const std::string& name) {
    const std::filesystem::path profile = dir / name;
    std::filesystem::create_directories(profile);
    const auto result =
        support::runCommand({nssCertutil, "-N", "-d", scheme + ":" + profile.string(), "--empty-password"});
    if (result.exitCode != 0) {
        throw std::runtime_error("certutil -N failed: " + result.err);
    }
    return profile;
}

struct FirefoxInstallerTest : ::testing::Test {
    void SetUp() override {
        if (!std::filesystem::exists(nssCertutil)) {
            GTEST_SKIP() << "NSS certutil (libnss3-tools) is not installed";
        }
    }
    support::TempDirectory dir;
    support::trust::PathPrefix path{"/usr/bin"};
    ExternalProcessRunner runner{20s};
    ExecutableLocator locator;
    FirefoxNssTrustInstaller installer{runner, locator, [] { return "Linux"; }};
    TrustCertificate ca =
        support::trust::writeTrustCertificate(dir.path(), support::trust::makeCa("Team Root", true));
};

TEST_F(FirefoxInstallerTest, InstallsVerifiesListsAndRemovesInSqlAndDbmProfiles) {
    for (const std::string scheme : {"sql", "dbm"}) {
        SCOPED_TRACE(scheme);
        const std::filesystem::path profile = makeProfile(dir, scheme, scheme + "-profile");
        const std::string spec = scheme + ":" + profile.string();

        EXPECT_FALSE(installer.containsMatchingCertificate(ca, profile));
        installer.install(ca, profile);
        EXPECT_TRUE(installer.containsMatchingCertificate(ca, profile));

        // NSS itself shows the nickname with the trust of a CA for TLS servers.
        const auto listing = support::runCommand({nssCertutil, "-L", "-d", spec});
        bool found = false;
        for (const std::string& line : util::splitLines(listing.out)) {
            if (line.rfind(ca.nickname(), 0) == 0) {
                found = true;
                EXPECT_EQ(util::trim(line.substr(ca.nickname().size())), "C,,") << line;
            }
        }
        EXPECT_TRUE(found) << listing.out;

        const auto entries = installer.listCertificates(profile);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].alias(), ca.nickname() + "-0");
        EXPECT_EQ(entries[0].store(), profile.string());
        EXPECT_EQ(entries[0].target(), "firefox");
        EXPECT_EQ(entries[0].fingerprintSha256(), ca.fingerprintSha256());
        EXPECT_TRUE(entries[0].keldrowCertificate());

        installer.uninstall(ca, profile);
        EXPECT_FALSE(installer.containsMatchingCertificate(ca, profile));
        EXPECT_TRUE(installer.listCertificates(profile).empty());
        // NSS refuses to delete a nickname it does not know.
        EXPECT_EQ(failureOf([&] {
                      installer.uninstall(ca, profile);
                  }).rfind("External process failed (exit 255): " + std::string(nssCertutil), 0),
                  0u);
    }
}

TEST_F(FirefoxInstallerTest, ANicknameHoldingAnotherCertificateIsNotAMatch) {
    const std::filesystem::path profile = makeProfile(dir, "sql", "profile");
    const auto other = support::trust::makeCa("Impostor");
    support::writeFile(dir / "other.pem", support::trust::pemOf(other));
    const auto added = support::runCommand({nssCertutil, "-A", "-d", "sql:" + profile.string(), "-n",
                                            ca.nickname(), "-t", "C,,", "-i", (dir / "other.pem").string()});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_FALSE(installer.containsMatchingCertificate(ca, profile));
}

// NSS keeps one nickname per certificate: adding the CA again under ours would
// keep the other nickname and replace its trust. So an entry we did not add is
// reported or refused, and stays exactly as it was.
TEST_F(FirefoxInstallerTest, ACaHeldUnderAnotherNicknameKeepsItsNicknameAndTrust) {
    struct Case {
        std::string trust;
        bool present;
        std::string remark, installFailure, uninstallFailure;
    };
    const std::string held = "It is held under the nickname \"My Corp CA\"";
    const Case cases[] = {
        {"CT,C,C", true, held + ", which keldrow did not add; manage it in Firefox's certificate settings.",
         "<no failure>",
         "The CA is in the Firefox profile under the nickname \"My Corp CA\", which keldrow did not add, so "
         "it was left in place."},
        {"c,C,", false,
         held + " without trust for websites, which keldrow did not add; change or delete it in Firefox's "
                "certificate settings.",
         "The CA is already in the Firefox profile under the nickname \"My Corp CA\" without trust for "
         "websites, and keldrow does not change entries it did not add.",
         "<not called>"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trust);
        const std::filesystem::path profile = makeProfile(dir, "sql", "profile-" + std::to_string(index++));
        const std::string spec = "sql:" + profile.string();
        const auto added = support::runCommand({nssCertutil, "-A", "-d", spec, "-n", "My Corp CA", "-t",
                                                c.trust, "-i", ca.sourcePath().string()});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        const auto listing = [&] { return support::runCommand({nssCertutil, "-L", "-d", spec}).out; };
        const std::string before = listing();

        const TrustStorePresence presence = installer.containsMatchingCertificate(ca, profile);
        EXPECT_EQ(presence.present, c.present);
        EXPECT_EQ(presence.remark, c.remark);
        EXPECT_EQ(failureOf([&] { installer.install(ca, profile); }), c.installFailure);
        if (c.uninstallFailure != "<not called>") {
            EXPECT_EQ(failureOf([&] { installer.uninstall(ca, profile); }), c.uninstallFailure);
        }
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(listing().find(ca.nickname()), std::string::npos);
    }
}

TEST_F(FirefoxInstallerTest, ChecksTheProfileAndNamesItInFull) {
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_directories(dir / "folder-db" / "cert9.db");
    const support::WorkingDirectory cwd(dir.path());
    const std::string root = std::filesystem::current_path().string();
    struct Case {
        PlatformTrustInstaller::ProfilePath profile;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, "Firefox profile is required"},
        {std::filesystem::path("missing/../missing"),
         "Firefox profile directory does not exist: " + root + "/missing"},
        {std::filesystem::path("ca.pem"), "Firefox profile directory does not exist: " + root + "/ca.pem"},
        {std::filesystem::path("./empty"),
         "Firefox profile does not contain an NSS certificate database: " + root + "/empty"},
        {std::filesystem::path("folder-db"),
         "Firefox profile does not contain a supported NSS certificate database: " + root + "/folder-db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failureOf([&] { installer.containsMatchingCertificate(ca, c.profile); }), c.message);
        EXPECT_EQ(failureOf([&] { installer.install(ca, c.profile); }), c.message);
        EXPECT_EQ(failureOf([&] { installer.listCertificates(c.profile); }), c.message);
    }
}

TEST(FirefoxInstallerGuidanceTest, AMissingToolIsReportedFirstWithGuidanceForTheSystem) {
    const support::TempDirectory dir;
    const support::trust::ScopedVariable path("PATH", (dir / "nothing-here").string());
    const ExternalProcessRunner runner(20s);
    const ExecutableLocator locator;
    const TrustCertificate ca = support::trust::writeTrustCertificate(dir.path(), support::trust::makeCa());
    struct Case {
        std::string system, guidance;
    };
    const Case cases[] = {
        {"Mac OS X", "On macOS, install it with 'brew install nss' and keep certutil on PATH."},
        {"Linux",
         "On Debian or Ubuntu, install 'libnss3-tools'; on Fedora or RHEL, install 'nss-tools'; on Arch, "
         "install 'nss'."},
        {"Windows 10",
         "On Windows, install the Mozilla NSS tools and add their directory to PATH; the Windows "
         "system certutil.exe is not the Firefox NSS tool."},
        {"Plan 9",
         "Install the Mozilla NSS tools from your operating system package manager and keep certutil on "
         "PATH."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        const FirefoxNssTrustInstaller installer(runner, locator, [&] { return c.system; });
        EXPECT_EQ(failureOf([&] { installer.install(ca, std::nullopt); }),
                  "Firefox trust operations require Mozilla NSS certutil on PATH. " + c.guidance +
                      " Then run this command again.");
        EXPECT_EQ(installer.target(), "firefox");
    }
}

// A stand-in certutil with canned answers, for listings NSS would not produce
// on demand.
struct FirefoxStandInTest : ::testing::Test {
    support::TempDirectory dir;
    support::trust::PathPrefix path{dir / "bin"};
    ExternalProcessRunner runner{20s};
    ExecutableLocator locator;
    FirefoxNssTrustInstaller installer{runner, locator, [] { return "Linux"; }};
    std::filesystem::path profile = dir / "profile";

    void SetUp() override {
        support::writeFile(profile / "cert9.db", "");
        support::writeFile(profile / "cert8.db", "");
    }

    // The body answers the query for one nickname ("$6" after -L -d spec -n).
    void standIn(const std::string& listing, const std::string& query) {
        support::writeFile(dir / "listing.txt", listing);
        support::writeFile(dir / "query.txt", query);
        support::trust::writeRecordingTool(dir / "bin" / "certutil", dir / "certutil.log",
                                           "if [ $# -eq 3 ]; then cat '" + (dir / "listing.txt").string() +
                                               "'; else cat '" + (dir / "query.txt").string() + "'; fi\n");
    }
    Runs runs() const { return support::trust::recordedRuns(dir / "certutil.log"); }
};

TEST_F(FirefoxStandInTest, ListingSkipsHeaderLegendBlankAndNarrowLines) {
    const std::string header =
        "\r\nCertificate Nickname                                         Trust Attributes\r\n"
        "                                                             SSL,S/MIME,JAR/XPI\r\n\r\n"
        "narrow C,,\r\n";
    standIn(header, "");
    EXPECT_TRUE(installer.listCertificates(profile).empty());
    const std::string tool = (dir / "bin" / "certutil").string();
    EXPECT_EQ(runs(), (Runs{{tool, "-L", "-d", "sql:" + profile.string()}}));

    const auto first = support::trust::makeCa("First");
    const auto second = support::trust::makeCa("Second");
    standIn(header + "  Team CA one     CT,C,C  \u2028",
            support::trust::pemOf(first) + support::trust::pemOf(second));
    std::filesystem::remove(dir / "certutil.log");
    const auto entries = installer.listCertificates(profile);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].alias(), "Team CA one-0");
    EXPECT_EQ(entries[1].alias(), "Team CA one-1");
    EXPECT_EQ(entries[1].subject(), "CN=Second");
    EXPECT_EQ(runs(), (Runs{{tool, "-L", "-d", "sql:" + profile.string()},
                            {tool, "-L", "-d", "sql:" + profile.string(), "-n", "Team CA one", "-a"}}));
}

TEST_F(FirefoxStandInTest, TwoCertificatesUnderTheNicknameCannotBeVerified) {
    const TrustCertificate ca = support::trust::writeTrustCertificate(dir.path(), support::trust::makeCa());
    standIn("", support::trust::pemOf(ca.certificate()) + support::trust::pemOf(ca.certificate()));
    EXPECT_EQ(failureOf([&] { installer.containsMatchingCertificate(ca, profile); }),
              "Unable to parse certificate returned by Firefox NSS");
    const std::string tool = (dir / "bin" / "certutil").string();
    EXPECT_EQ(runs(), (Runs{{tool, "-L", "-d", "sql:" + profile.string(), "-n", ca.nickname(), "-a"}}));
}

TEST(FirefoxListingTest, ColumnsSplitAtRunsOfTwoOrMoreBlanks) {
    using Columns = std::vector<std::string>;
    EXPECT_EQ(FirefoxNssTrustInstaller::listingColumns("  a b  c\t\td \te  "),
              (Columns{"a b", "c", "d", "e"}));
    EXPECT_EQ(FirefoxNssTrustInstaller::listingColumns(""), (Columns{""}));
    EXPECT_EQ(FirefoxNssTrustInstaller::listingColumns("one"), (Columns{"one"}));
}

}  // namespace
}  // namespace keldrow::cli::service::trust
