/*
 * Runs the keychain trust service against a scripted security tool and a keychain file in a
 * temporary home. A test writes the tool's next exit status, output and complaint to files, calls
 * the service, then checks the logged argument vectors, the returned values or the failure text.
 * System name, tool path and home are all injected, so the last test can build variants that each
 * miss one precondition. The answer files are read when the tool runs, so they must be written
 * before the call they are meant for.
 */
#include "cli/service/trust/MacOsKeychainTrustService.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cli/service/trust/TrustTestSupport.h"
#include "util/Errors.h"

namespace keldrow::cli::service::trust {
namespace {

using namespace std::chrono_literals;
namespace support = keldrow::testing;
using Runs = std::vector<std::vector<std::string>>;

using support::trust::failureOf;

// A home directory with a login keychain file and a stand-in security tool
// that records its argument vector, exits with the status in a file and prints
// canned output.
struct MacOsKeychainTest : ::testing::Test {
    // Must stay the first member: the paths, the service and the certificate below are initialised
    // from it in declaration order.
    support::TempDirectory dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path keychain = home / "Library" / "Keychains" / "login.keychain-db";
    std::filesystem::path tool = dir / "usr" / "bin" / "security";
    ExternalProcessRunner runner{20s};
    // The home ends in "/." on purpose. The expected vectors and messages use the plain keychain
    // path, so they match only if the service normalises what the home function returns.
    MacOsKeychainTrustService service{runner, [] { return "Mac OS X"; }, tool, [this] { return home / "."; }};
    TrustCertificate ca =
        support::trust::writeTrustCertificate(dir.path(), support::trust::makeCa("Team Root"));

    // The service looks for the keychain file before it runs the tool, so the file must exist,
    // though its content is never parsed here. The default answer is success with no output.
    void SetUp() override {
        support::writeFile(keychain, "keychain");
        answer("0", "");
        // The script reads the three files on each run, so answer() can change the outcome between
        // two calls without rewriting it. The complaint goes to stderr even with status 0, so the
        // successful cases also cover a tool that is noisy but did its work.
        support::trust::writeRecordingTool(tool, dir / "security.log",
                                           "cat '" + (dir / "out").string() + "'; cat '" +
                                               (dir / "err").string() +
                                               "' >&2; "
                                               "exit $(cat '" +
                                               (dir / "status").string() + "')\n");
    }
    // Replaces the whole answer: leaving out errors brings the default complaint back, even after
    // a call that set another text.
    void answer(const std::string& status, const std::string& output,
                const std::string& errors = "security: complaint\n") {
        support::writeFile(dir / "status", status);
        support::writeFile(dir / "out", output);
        support::writeFile(dir / "err", errors);
    }
    Runs runs() const { return support::trust::recordedRuns(dir / "security.log"); }
};

TEST_F(MacOsKeychainTest, RunsTheSecurityToolWithTheExactVectors) {
    service.install(ca, std::nullopt);
    // This path must appear in no vector, because the keychain target has no use for a profile.
    service.uninstall(ca, std::filesystem::path("/ignored"));
    service.listCertificates(std::nullopt);
    service.containsMatchingCertificate(ca, std::nullopt);
    const std::string t = tool.string();
    const std::string k = keychain.string();
    // Vectors are compared in call order. Removal selects by SHA-256 fingerprint, not by name, so
    // another certificate with the same subject is not hit. Listing and the presence check share
    // one export command and differ only in how they use its output.
    const Runs expected = {
        {t, "add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k", k, ca.sourcePath().string()},
        {t, "delete-certificate", "-Z", ca.fingerprintSha256(), "-t", k},
        {t, "find-certificate", "-a", "-p", k},
        {t, "find-certificate", "-a", "-p", k},
    };
    EXPECT_EQ(runs(), expected);
    EXPECT_EQ(service.target(), "macos-keychain");
}

TEST_F(MacOsKeychainTest, FindsTheCertificateAnywhereInTheExport) {
    // Text between the PEM blocks, here with a non-ASCII letter, must be skipped without ending
    // the search.
    const std::string others = support::trust::pemOf(support::trust::makeCa("One")) + "attributes: é\n" +
                               support::trust::pemOf(support::trust::makeCa("Two"));
    answer("0", others);
    EXPECT_FALSE(service.containsMatchingCertificate(ca, std::nullopt));
    answer("0", others + support::trust::pemOf(ca.certificate()));
    EXPECT_TRUE(service.containsMatchingCertificate(ca, std::nullopt));
    answer("0", "");
    EXPECT_FALSE(service.containsMatchingCertificate(ca, std::nullopt));

    // A block with proper markers but no certificate inside must raise an error. Answering false
    // would report the certificate as absent although part of the export was never understood.
    answer("0", others + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(failureOf([&] { service.containsMatchingCertificate(ca, std::nullopt); }),
              "Unable to read the certificate returned by macOS Keychain");
}

// Only the tool's own words that the keychain holds nothing make an export's
// failure an answer; any other failure is none, for presence and listing alike.
TEST_F(MacOsKeychainTest, OnlyTheToolsNotFoundAnswerMakesAFailingExportEmpty) {
    answer("44", "",
           "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n");
    EXPECT_FALSE(service.containsMatchingCertificate(ca, std::nullopt));
    EXPECT_TRUE(service.listCertificates(std::nullopt).empty());
    // Status 44 is back in this list, now with another complaint, so the status alone does not
    // mean "not found". The output even holds the wanted certificate, which shows that a failed
    // export is not searched.
    for (const std::string status : {"44", "1", "139"}) {
        SCOPED_TRACE(status);
        answer(status, support::trust::pemOf(ca.certificate()));
        const std::string unreadable = "Unable to read the macOS Keychain " + keychain.string() + " with security";
        EXPECT_EQ(failureOf([&] { service.containsMatchingCertificate(ca, std::nullopt); }), unreadable);
        EXPECT_EQ(failureOf([&] { service.listCertificates(std::nullopt); }), unreadable);
        // The outer message names the keychain, while the nested cause keeps the exit status and
        // the tool's own words.
        EXPECT_EQ(support::trust::causeOf([&] { service.listCertificates(std::nullopt); }),
                  "External process failed (exit " + status + "): " + tool.string() + ": security: complaint");
    }
    // Install does not add the outer message: the process failure reaches the caller directly.
    answer("44", "");
    EXPECT_EQ(failureOf([&] { service.install(ca, std::nullopt); }),
              "External process failed (exit 44): " + tool.string() + ": security: complaint");
}

TEST_F(MacOsKeychainTest, ListsTheExportWithNumberedAliases) {
    answer("0", support::trust::pemOf(support::trust::makeCa("One", true)) +
                    support::trust::pemOf(ca.certificate()));
    // Aliases count from zero in export order, so the second PEM block becomes "certificate-1".
    const auto entries = service.listCertificates(std::nullopt);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].alias(), "certificate-0");
    EXPECT_EQ(entries[1].alias(), "certificate-1");
    EXPECT_TRUE(entries[0].keldrowCertificate());
    EXPECT_EQ(entries[1].fingerprintSha256(), ca.fingerprintSha256());
    EXPECT_EQ(entries[1].store(), keychain.string());
    EXPECT_EQ(entries[1].target(), "macos-keychain");
}

TEST_F(MacOsKeychainTest, ChecksSystemToolAndKeychainBeforeRunningAnything) {
    const std::string notMac = "The macOS Keychain target is supported only on macOS";
    // The tool is missing here too, yet the expected message is about the system, so the system
    // check has to come first.
    const MacOsKeychainTrustService linux(
        runner, [] { return "Linux"; }, dir / "missing", [this] { return home; });
    // Home and keychain are valid in this variant, which leaves the tool path as the one thing
    // that can fail.
    const MacOsKeychainTrustService noTool(
        runner, [] { return "Mac OS X"; }, dir / "missing", [this] { return home; });
    const MacOsKeychainTrustService noKeychain(
        runner, [] { return "Mac OS X"; }, tool, [this] { return dir / "other-home"; });
    const std::string missingKeychain =
        "macOS user login Keychain was not found: " +
        (dir / "other-home" / "Library" / "Keychains" / "login.keychain-db").string();
    struct Case {
        const MacOsKeychainTrustService* service;
        std::string message;
    };
    const Case cases[] = {
        {&linux, notMac},
        {&noTool, "macOS security utility was not found at " + (dir / "missing").string()},
        {&noKeychain, missingKeychain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failureOf([&] { c.service->install(ca, std::nullopt); }), c.message);
        EXPECT_EQ(failureOf([&] { c.service->uninstall(ca, std::nullopt); }), c.message);
        EXPECT_EQ(failureOf([&] { c.service->containsMatchingCertificate(ca, std::nullopt); }), c.message);
        EXPECT_EQ(failureOf([&] { c.service->listCertificates(std::nullopt); }), c.message);
    }
    // Of the three variants, only the one without a keychain points at the recording tool, so an
    // entry here would mean it was run before the keychain check.
    EXPECT_TRUE(runs().empty());
    // The fixture injects its own tool path, so the built-in one is pinned separately.
    EXPECT_EQ(std::string(MacOsKeychainTrustService::securityTool), "/usr/bin/security");
}

}  // namespace
}  // namespace keldrow::cli::service::trust
