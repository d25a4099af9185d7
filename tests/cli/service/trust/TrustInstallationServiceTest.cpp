/*
 * Tests how trust operations are resolved, routed and staged, using fake installers for five
 * targets that log to one shared list. serviceOn builds the service with a chosen system name and
 * can hand back pointers to the firefox and java fakes, so that a test can hook into an install.
 * Resolving turns a request into concrete targets, and the other operations then go to the
 * installer registered for the target. For installers that work from a file, install first writes
 * a temporary copy, which the hook inspects while it exists.
 */
#include "cli/service/trust/TrustInstallationService.h"

#include <gtest/gtest.h>

#include "cli/service/trust/TrustTestSupport.h"
#include "support/TempDirectory.h"
#include "util/Errors.h"

namespace keldrow::cli::service::trust {
namespace {

// Answers for one target and records what it was asked.
class StandInInstaller final : public PlatformTrustInstaller {
  public:
    // The list is held by reference and shared by all the fakes, which gives one log in call
    // order. It must outlive the service that owns them.
    StandInInstaller(std::string target, std::vector<std::string>& calls) : target_(std::move(target)), calls_(calls) {}
    TrustStorePresence containsMatchingCertificate(const TrustCertificate&, const ProfilePath&) const override {
        calls_.push_back(target_ + " contains");
        return {false};
    }
    // The call and the certificate are recorded before the hook runs, so both are kept even when
    // the hook throws.
    void install(const TrustCertificate& certificate, const ProfilePath&) const override {
        calls_.push_back(target_ + " install");
        installed = certificate;
        if (onInstall) onInstall(certificate);
    }
    std::vector<TrustStoreEntry> listCertificates(const ProfilePath&) const override {
        calls_.push_back(target_ + " list");
        return {};
    }
    std::string target() const override { return target_; }
    // Decides whether install makes a staged copy: "java" receives the certificate as it is, the
    // other targets a file.
    bool installsFromFile() const override { return target_ != "java"; }
    void uninstall(const TrustCertificate&, const ProfilePath&) const override {
        calls_.push_back(target_ + " uninstall");
    }

    // Mutable because install is const in the interface.
    mutable std::optional<TrustCertificate> installed;
    // Runs inside install, the one moment at which a staged copy can be examined.
    std::function<void(const TrustCertificate&)> onInstall;

  private:
    std::string target_;
    std::vector<std::string>& calls_;
};

// The returned pointers stay valid while the service lives, since moving the unique_ptrs moves
// ownership and not the objects. Staging may be left empty by tests that never install.
TrustInstallationService serviceOn(const std::string& system, std::vector<std::string>& calls,
                                   const std::filesystem::path& staging = {},
                                   StandInInstaller** firefox = nullptr, StandInInstaller** java = nullptr) {
    std::vector<std::unique_ptr<PlatformTrustInstaller>> installers;
    // The order is fixed by the lookups below: index 3 must be java and index 4 firefox, or the
    // casts hand back the wrong fake.
    for (const char* target : {"macos-keychain", "linux-system", "windows-system", "java", "firefox"}) {
        installers.push_back(std::make_unique<StandInInstaller>(target, calls));
    }
    if (firefox) *firefox = static_cast<StandInInstaller*>(installers[4].get());
    if (java) *java = static_cast<StandInInstaller*>(installers[3].get());
    return TrustInstallationService(std::move(installers), [system] { return system; }, staging);
}

// Keeps the order of the targets, so "linux-system,java" also checks that the native store comes
// before java.
std::string idsOf(const std::vector<TrustTarget>& targets) {
    std::string out;
    for (const auto& target : targets) out += (out.empty() ? "" : ",") + std::string(target.id());
    return out;
}

TEST(TrustInstallationServiceTest, ResolvesTargetsOrRefusesThem) {
    struct Case {
        std::string system;
        TrustTarget requested;
        bool java;
        std::string result;  // ids, or the failure's message
    };
    // The java flag adds java after the native target for auto, changes nothing when java is
    // already the request, and is refused with firefox. A native target named outright is refused
    // even on its own system.
    const std::vector<Case> cases{
        {"Linux", TrustTarget::AUTO, false, "linux-system"},
        {"Linux", TrustTarget::AUTO, true, "linux-system,java"},
        {"Mac OS X", TrustTarget::AUTO, true, "macos-keychain,java"},
        {"Windows 11", TrustTarget::AUTO, false, "windows-system"},
        {"Darwin", TrustTarget::AUTO, false, "windows-system"},  // "win" anywhere, once mac and linux are absent
        {"Linux", TrustTarget::JAVA, true, "java"},
        {"Linux", TrustTarget::FIREFOX, false, "firefox"},
        {"Linux", TrustTarget::FIREFOX, true, "--java cannot be combined with --target firefox"},
        {"Linux", TrustTarget::WINDOWS_SYSTEM, true, "Native trust is selected automatically; use auto, java, or firefox"},
        {"FreeBSD", TrustTarget::AUTO, false, "Unsupported operating system for automatic trust installation: freebsd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system + " " + std::string(c.requested.id()));
        std::vector<std::string> calls;
        const auto service = serviceOn(c.system, calls);
        std::string result;
        // Results and refusals land in the same string, so one column of the table covers both.
        try {
            result = idsOf(service.resolveTargets(c.requested, c.java));
        } catch (const std::exception& failure) {
            result = failure.what();
        }
        EXPECT_EQ(result, c.result);
        // Resolving is a pure decision and must not consult an installer.
        EXPECT_TRUE(calls.empty());
    }
}

TEST(TrustInstallationServiceTest, RoutesEachOperationToTheTargetsInstaller) {
    testing::TempDirectory directory;
    const auto certificate = testing::trust::writeTrustCertificate(directory.path(), testing::trust::makeCa());
    std::vector<std::string> calls;
    const auto service = serviceOn("Linux", calls, directory.path());
    // False is the fake's fixed answer, passed through from its presence check.
    EXPECT_FALSE(service.verify(TrustTarget::JAVA, certificate, std::nullopt));
    service.install(TrustTarget::FIREFOX, certificate, std::nullopt);
    service.uninstall(TrustTarget::LINUX_SYSTEM, certificate, std::nullopt);
    // A macOS target is listed while the system reads as Linux: routing goes by the target alone,
    // and the system name matters only when targets are resolved.
    service.list(TrustTarget::MACOS_KEYCHAIN, std::nullopt);
    EXPECT_EQ(calls, (std::vector<std::string>{"java contains", "firefox install", "linux-system uninstall",
                                               "macos-keychain list"}));
    // Auto is a request and not a store, so it has to be resolved before an operation can use it.
    try {
        service.list(TrustTarget::AUTO, std::nullopt);
        FAIL() << "auto has no installer";
    } catch (const util::StateError& failure) {
        EXPECT_STREQ(failure.what(), "No installer is registered for target: auto");
    }
}

// The tools read a copy the run wrote from the checked certificate, never the
// user's file: one swapped after the check (or a DER file) changes nothing.
TEST(TrustInstallationServiceTest, InstallHandsOverAPemCopyOfTheCheckedCertificateAndRemovesIt) {
    testing::TempDirectory directory;
    const auto staging = directory.path() / "tmp";
    std::filesystem::create_directory(staging);
    const auto ca = testing::trust::makeCa();
    const auto der = directory.path() / "ca.der";
    testing::writeFile(der, ca.der());
    const TrustCertificate certificate = TrustCertificateValidator().readCa(der);
    // The file now holds a different certificate that is no CA. If install read the path again, it
    // would pass this one on.
    testing::writeFile(der, testing::trust::pemOf(testing::trust::makeCertificateWith("Swapped", "CA:FALSE")));

    std::vector<std::string> calls;
    StandInInstaller* firefox = nullptr;
    StandInInstaller* java = nullptr;
    const auto service = serviceOn("Linux", calls, staging, &firefox, &java);
    // The copy sits two levels below staging, in a directory of its own. Mode 0700 keeps other
    // users out of that directory, although the file itself is readable with 0644. The content is
    // PEM even though the source was DER.
    firefox->onInstall = [&](const TrustCertificate& copy) {
        EXPECT_EQ(copy.sourcePath().parent_path().parent_path(), staging);
        EXPECT_EQ(testing::permissionsOf(copy.sourcePath().parent_path()), std::filesystem::perms(0700));
        EXPECT_EQ(testing::permissionsOf(copy.sourcePath()), std::filesystem::perms(0644));
        EXPECT_EQ(testing::readFile(copy.sourcePath()), testing::trust::pemOf(ca));
    };
    service.install(TrustTarget::FIREFOX, certificate, std::nullopt);

    ASSERT_TRUE(firefox->installed);
    // Only the path may differ: the certificate and the nickname must carry over, so that the
    // store entry matches the one checked.
    EXPECT_NE(firefox->installed->sourcePath(), certificate.sourcePath());
    EXPECT_EQ(firefox->installed->certificate(), certificate.certificate());
    EXPECT_EQ(firefox->installed->nickname(), certificate.nickname());
    // The directory made for the copy must go too, not just the file in it.
    EXPECT_TRUE(std::filesystem::is_empty(staging));

    // A store that takes the certificate itself gets no copy.
    service.install(TrustTarget::JAVA, certificate, std::nullopt);
    ASSERT_TRUE(java->installed);
    // The record arrives unchanged, still with the user's own path.
    EXPECT_EQ(*java->installed, certificate);

    // Gone as well when the installer fails.
    firefox->onInstall = [](const TrustCertificate&) { throw util::StateError("refused"); };
    EXPECT_THROW(service.install(TrustTarget::FIREFOX, certificate, std::nullopt), util::StateError);
    // The exception must not skip the cleanup, or each failed install would leave a directory
    // behind.
    EXPECT_TRUE(std::filesystem::is_empty(staging));
}

TEST(TrustInstallationServiceTest, TheWholeFingerprintMustBeTyped) {
    testing::TempDirectory directory;
    const auto path = directory.path() / "ca.pem";
    const auto certificate = testing::trust::writeTrustCertificate(directory.path(), testing::trust::makeCa());
    std::vector<std::string> calls;
    const auto service = serviceOn("Linux", calls);
    const std::string hex = certificate.fingerprintSha256();
    std::string colons;
    // Takes two digits at a time, which works because a SHA-256 fingerprint has 64 hex digits:
    // "ab12" becomes "AB:12".
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        colons += (colons.empty() ? "" : ":") + std::string{static_cast<char>(std::toupper(hex[i])),
                                                            static_cast<char>(std::toupper(hex[i + 1]))};
    }
    // Spaces around the text, colons and upper case are all ignored in the comparison.
    EXPECT_EQ(service.readCertificate(path, "  " + colons + " "), certificate);
    std::string changed = hex;
    // Picks a digit that surely differs and is still valid hex, so the refusal comes from the
    // value and not from the format.
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    // The first entry is the 12-digit prefix that the nickname shows: it is correct but too short
    // to confirm anything. The second has full length with one wrong digit, and the third is
    // empty, which must not count as consent.
    for (const std::string& typed : {hex.substr(0, 12), changed, std::string()}) {
        SCOPED_TRACE(typed);
        try {
            service.readCertificate(path, typed);
            FAIL();
        } catch (const util::ArgumentError& failure) {
            EXPECT_STREQ(failure.what(), "Certificate fingerprint confirmation does not match the certificate");
        }
    }
}

}  // namespace
}  // namespace keldrow::cli::service::trust
