#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/service/trust/ExternalProcessRunner.h"
#include "cli/service/trust/OperatingSystem.h"
#include "cli/service/trust/PlatformTrustInstaller.h"

namespace keldrow::cli::service::trust {

// The login keychain of the running user ("macos-keychain"), changed and read
// with the system's security tool: a CA is added as a trusted root for the SSL
// policy. Writes no file of its own.
class MacOsKeychainTrustService : public PlatformTrustInstaller {
  public:
    static constexpr const char* securityTool = "/usr/bin/security";
    static constexpr const char* sourceLabel = "macOS Keychain";

    // The home directory of the running user as the platform reports it.
    static std::filesystem::path userHomeDirectory();

    // The tool and the home directory are fixed outside tests.
    explicit MacOsKeychainTrustService(
        const ExternalProcessRunner& runner,
        OperatingSystemName operatingSystemName = runningOperatingSystemName,
        std::filesystem::path tool = securityTool,
        std::function<std::filesystem::path()> homeDirectory = userHomeDirectory);

    TrustStorePresence containsMatchingCertificate(const TrustCertificate& certificate,
                                                   const ProfilePath& profile) const override;
    void install(const TrustCertificate& certificate, const ProfilePath& profile) const override;
    std::vector<TrustStoreEntry> listCertificates(const ProfilePath& profile) const override;
    std::string target() const override;
    void uninstall(const TrustCertificate& certificate, const ProfilePath& profile) const override;

  private:
    void requireMacOsCommand() const;
    std::filesystem::path loginKeychain() const;
    // Both checks, then the keychain's path.
    std::string prepare() const;
    std::string exported(const std::string& keychain) const;
    std::vector<std::string> exportVector(const std::string& keychain) const;

    const ExternalProcessRunner& runner_;
    OperatingSystemName operatingSystemName_;
    std::filesystem::path tool_;
    std::function<std::filesystem::path()> homeDirectory_;
};

}  // namespace keldrow::cli::service::trust
