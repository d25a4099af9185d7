/*
 * Routes trust operations to the installer whose id matches the target. A caller first gets a
 * confirmed certificate from readCertificate and a list of concrete targets from resolveTargets,
 * then passes each target to install, uninstall, verify or list. These four share one lookup over
 * installers_, and only install may put a temporary copy of the certificate between the caller and
 * the installer. The object's state is set at construction and the operations are const.
 */
#include "cli/service/trust/TrustInstallationService.h"

#include <cstdlib>

#include "cert/x509/CertificateCodec.h"
#include "cli/service/trust/FirefoxNssTrustInstaller.h"
#include "cli/service/trust/LinuxSystemTrustInstaller.h"
#include "cli/service/trust/MacOsKeychainTrustService.h"
#include "cli/service/trust/StagedTrustCertificate.h"
#include "cli/service/trust/WindowsSystemTrustInstaller.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

namespace {
// Given to every runner made below, so it is the one place to change the limit for all of them.
constexpr std::chrono::seconds runnerTimeout{20};
}  // namespace

// runners_ and locators_ stay empty here, so the installers passed in must bring whatever they
// depend on.
TrustInstallationService::TrustInstallationService(
    std::vector<std::unique_ptr<PlatformTrustInstaller>> installers, OperatingSystemName operatingSystem,
    std::filesystem::path stagingParent)
    : installers_(std::move(installers)),
      operatingSystem_(std::move(operatingSystem)),
      stagingParent_(std::move(stagingParent)) {}

TrustInstallationService::TrustInstallationService(PasswordReader javaPasswordReader)
    : operatingSystem_(runningOperatingSystemName) {
    // One runner each for macOS, Linux, Windows and Firefox, in that order, and one locator each
    // for Windows and Firefox. The indexes below rely on these counts, so another installer that
    // runs a tool needs the loops raised as well. The objects sit behind unique_ptr, so the
    // references handed out stay valid when the vectors grow.
    for (int i = 0; i < 4; ++i)
        runners_.push_back(std::make_unique<ExternalProcessRunner>(runnerTimeout));
    for (int i = 0; i < 2; ++i)
        locators_.push_back(std::make_unique<ExecutableLocator>());
    installers_.push_back(std::make_unique<MacOsKeychainTrustService>(*runners_[0]));
    installers_.push_back(std::make_unique<LinuxSystemTrustInstaller>(*runners_[1]));
    installers_.push_back(std::make_unique<WindowsSystemTrustInstaller>(*runners_[2], *locators_[0]));
    // JAVA_HOME is read when the installer calls the function, not here. An unset variable gives
    // nullopt, while one set to nothing gives an empty string.
    installers_.push_back(std::make_unique<JavaTrustInstaller>(
        []() -> std::optional<std::string> {
            const char* value = std::getenv("JAVA_HOME");
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
        std::move(javaPasswordReader)));
    installers_.push_back(std::make_unique<FirefoxNssTrustInstaller>(*runners_[3], *locators_[1]));
}

TrustCertificate TrustInstallationService::readCertificate(
    const std::optional<std::filesystem::path>& certificatePath,
    std::optional<std::string_view> confirmationFingerprint) const {
    // The file is read and checked before the confirmation is looked at, so a bad file is reported
    // ahead of a wrong fingerprint.
    TrustCertificate certificate = validator_.readCa(certificatePath);
    // The typed fingerprint is normalised first because the certificate's own is kept as 64
    // lower-case hex digits and the comparison is exact.
    if (cert::x509::CertificateCodec::normalizeFingerprint(confirmationFingerprint) !=
        certificate.fingerprintSha256()) {
        throw util::ArgumentError("Certificate fingerprint confirmation does not match the certificate");
    }
    return certificate;
}

std::vector<TrustTarget> TrustInstallationService::resolveTargets(TrustTarget requested,
                                                                  bool includeJava) const {
    if (requested == TrustTarget::FIREFOX && includeJava) {
        throw util::ArgumentError("--java cannot be combined with --target firefox");
    }
    // TrustTarget::parse accepts native ids too, so this is where a native store named by the user
    // is turned away.
    if (requested.isNative()) {
        throw util::ArgumentError("Native trust is selected automatically; use auto, java, or firefox");
    }
    // On Linux, auto with includeJava gives linux-system then java; java with includeJava gives
    // java once. Detection runs only for auto, so an unsupported system does not stop an explicit
    // java or firefox request.
    std::vector<TrustTarget> targets{requested == TrustTarget::AUTO ? detectPlatformTarget() : requested};
    if (includeJava && requested != TrustTarget::JAVA)
        targets.push_back(TrustTarget::JAVA);
    return targets;
}

// Matches a part of the lower-cased system name, so "Windows 11" is found by "win" and "Mac OS X"
// by "mac". An unknown name raises StateError.
TrustTarget TrustInstallationService::detectPlatformTarget() const {
    const std::string name = util::toLowerCase(operatingSystem_());
    if (name.find("mac") != std::string::npos)
        return TrustTarget::MACOS_KEYCHAIN;
    if (name.find("linux") != std::string::npos)
        return TrustTarget::LINUX_SYSTEM;
    if (name.find("win") != std::string::npos)
        return TrustTarget::WINDOWS_SYSTEM;
    throw util::StateError("Unsupported operating system for automatic trust installation: " + name);
}

const PlatformTrustInstaller& TrustInstallationService::installer(std::optional<TrustTarget> target) const {
    if (!target)
        throw util::ArgumentError("Trust target is required");
    // The first installer with a matching id wins, so the order of installers_ matters if two
    // share an id.
    for (const auto& installer : installers_) {
        if (installer->target() == target->id())
            return *installer;
    }
    throw util::StateError("No installer is registered for target: " + std::string(target->id()));
}

TrustStorePresence TrustInstallationService::verify(TrustTarget target, const TrustCertificate& certificate,
                                                    const ProfilePath& profile) const {
    return installer(target).containsMatchingCertificate(certificate, profile);
}
void TrustInstallationService::install(TrustTarget target, const TrustCertificate& certificate,
                                       const ProfilePath& profile) const {
    const PlatformTrustInstaller& chosen = installer(target);
    // An installer that does not work from a file gets the caller's certificate as it is, and no
    // copy is made.
    if (!chosen.installsFromFile()) {
        chosen.install(certificate, profile);
        return;
    }
    // The copy must outlive the install call. As a local it is destroyed when the function is
    // left, by return or by exception, and the installer is given staged.certificate() so that it
    // sees the path of the copy.
    const StagedTrustCertificate staged(certificate, util::FileOperations::posix(), stagingParent_);
    chosen.install(staged.certificate(), profile);
}
void TrustInstallationService::uninstall(TrustTarget target, const TrustCertificate& certificate,
                                         const ProfilePath& profile) const {
    installer(target).uninstall(certificate, profile);
}
std::vector<TrustStoreEntry> TrustInstallationService::list(TrustTarget target,
                                                            const ProfilePath& profile) const {
    return installer(target).listCertificates(profile);
}

}  // namespace keldrow::cli::service::trust
