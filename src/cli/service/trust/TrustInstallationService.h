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
// keeps nothing between calls.
class TrustInstallationService {
  public:
    using ProfilePath = PlatformTrustInstaller::ProfilePath;

    // The installers in lookup order, handed in whole (tests give stand-ins).
    TrustInstallationService(std::vector<std::unique_ptr<PlatformTrustInstaller>> installers,
                             OperatingSystemName operatingSystem = runningOperatingSystemName);

    // The real installers, each with its own runner and locator.
    static std::unique_ptr<TrustInstallationService> standard(PasswordReader javaPasswordReader);

    void install(TrustTarget target, const TrustCertificate& certificate, const ProfilePath& profile) const;
    std::vector<TrustStoreEntry> list(TrustTarget target, const ProfilePath& profile) const;
    TrustCertificate readCertificate(const std::optional<std::filesystem::path>& certificatePath,
                                     std::optional<std::string_view> confirmationFingerprint) const;
    std::vector<TrustTarget> resolveTargets(TrustTarget requested, bool includeJava) const;
    void uninstall(TrustTarget target, const TrustCertificate& certificate, const ProfilePath& profile) const;
    bool verify(TrustTarget target, const TrustCertificate& certificate, const ProfilePath& profile) const;

  private:
    const PlatformTrustInstaller& installer(std::optional<TrustTarget> target) const;
    TrustTarget detectPlatformTarget() const;

    TrustCertificateValidator validator_;
    std::vector<std::unique_ptr<PlatformTrustInstaller>> installers_;
    OperatingSystemName operatingSystem_;
};

}  // namespace keldrow::cli::service::trust
