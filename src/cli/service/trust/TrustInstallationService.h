#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/service/trust/ExecutableLocator.h"
#include "cli/service/trust/ExternalProcessRunner.h"
#include "cli/service/trust/JavaTrustInstaller.h"
#include "cli/service/trust/OperatingSystem.h"
#include "cli/service/trust/PlatformTrustInstaller.h"
#include "cli/service/trust/TrustCertificateValidator.h"
#include "cli/service/trust/TrustTarget.h"

namespace keldrow::cli::service::trust {

// The one way the `ca trust` commands reach the trust stores: it reads and
// confirms the CA file, turns `--target` into the stores to act on, and routes
// each operation to the installer of a target. It makes no server call and
// keeps nothing between calls. An installer is handed, to install, a PEM copy
// of the checked certificate that lives only as long as the call
// (StagedTrustCertificate), never the user's file.
class TrustInstallationService {
  public:
    using ProfilePath = PlatformTrustInstaller::ProfilePath;

    // The real installers in lookup order (macOS, Linux, Windows, Java,
    // Firefox), each tool-running one with a runner of its own.
    explicit TrustInstallationService(PasswordReader javaPasswordReader);

    // Installers handed in whole, in lookup order (tests give stand-ins), and
    // the directory in which the copies for installing are made (the system's
    // temporary directory when empty).
    TrustInstallationService(std::vector<std::unique_ptr<PlatformTrustInstaller>> installers,
                             OperatingSystemName operatingSystem, std::filesystem::path stagingParent = {});

    void install(TrustTarget target, const TrustCertificate& certificate, const ProfilePath& profile) const;
    std::vector<TrustStoreEntry> list(TrustTarget target, const ProfilePath& profile) const;
    TrustCertificate readCertificate(const std::optional<std::filesystem::path>& certificatePath,
                                     std::optional<std::string_view> confirmationFingerprint) const;
    std::vector<TrustTarget> resolveTargets(TrustTarget requested, bool includeJava) const;
    void uninstall(TrustTarget target, const TrustCertificate& certificate, const ProfilePath& profile) const;
    TrustStorePresence verify(TrustTarget target, const TrustCertificate& certificate,
                              const ProfilePath& profile) const;

  private:
    const PlatformTrustInstaller& installer(std::optional<TrustTarget> target) const;
    TrustTarget detectPlatformTarget() const;

    TrustCertificateValidator validator_;
    // The installers keep their runner and locator by reference: these come first.
    std::vector<std::unique_ptr<ExternalProcessRunner>> runners_;
    std::vector<std::unique_ptr<ExecutableLocator>> locators_;
    std::vector<std::unique_ptr<PlatformTrustInstaller>> installers_;
    OperatingSystemName operatingSystem_;
    std::filesystem::path stagingParent_;
};

}  // namespace keldrow::cli::service::trust
