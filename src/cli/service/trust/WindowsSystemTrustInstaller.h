#pragma once

#include <string>
#include <vector>

#include "cli/service/trust/ExecutableLocator.h"
#include "cli/service/trust/ExternalProcessRunner.h"
#include "cli/service/trust/OperatingSystem.h"
#include "cli/service/trust/PlatformTrustInstaller.h"

namespace keldrow::cli::service::trust {

// The current Windows user's store of trusted root authorities
// ("windows-system"): changed and queried with certutil.exe in user mode,
// listed through Windows PowerShell. Writes no file of its own.
class WindowsSystemTrustInstaller : public PlatformTrustInstaller {
  public:
    static constexpr const char* storeName = "CurrentUser\\Root";
    // Prints each certificate of the store as the Base64 of its DER, one a line.
    static constexpr const char* listingScript =
        "Get-ChildItem Cert:\\CurrentUser\\Root | ForEach-Object { [Convert]::ToBase64String($_.RawData) }";

    WindowsSystemTrustInstaller(const ExternalProcessRunner& runner, const ExecutableLocator& locator,
                                OperatingSystemName operatingSystemName = runningOperatingSystemName);

    TrustStorePresence containsMatchingCertificate(const TrustCertificate& certificate,
                                                   const ProfilePath& profile) const override;
    void install(const TrustCertificate& certificate, const ProfilePath& profile) const override;
    std::vector<TrustStoreEntry> listCertificates(const ProfilePath& profile) const override;
    std::string target() const override;
    void uninstall(const TrustCertificate& certificate, const ProfilePath& profile) const override;

  private:
    void requireWindows() const;
    std::string certutil() const;
    std::string powerShell() const;

    const ExternalProcessRunner& runner_;
    const ExecutableLocator& locator_;
    OperatingSystemName operatingSystemName_;
};

}  // namespace keldrow::cli::service::trust
