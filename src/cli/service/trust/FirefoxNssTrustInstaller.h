#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/service/trust/ExecutableLocator.h"
#include "cli/service/trust/ExternalProcessRunner.h"
#include "cli/service/trust/OperatingSystem.h"
#include "cli/service/trust/PlatformTrustInstaller.h"

namespace keldrow::cli::service::trust {

// The certificate database of one Firefox profile ("firefox"), changed only
// through the Mozilla NSS certutil found on PATH. The product's certificate is
// kept under its nickname with the trust "C,," (a CA that issues TLS server
// certificates). NSS keeps one nickname per certificate: adding a certificate
// that is already there under another nickname keeps that nickname and
// replaces its trust, so an entry this program did not add is never added
// again, changed or deleted.
class FirefoxNssTrustInstaller : public PlatformTrustInstaller {
  public:
    static constexpr const char* trustAttributes = "C,,";

    FirefoxNssTrustInstaller(const ExternalProcessRunner& runner, const ExecutableLocator& locator,
                             OperatingSystemName operatingSystemName = runningOperatingSystemName);

    TrustStorePresence containsMatchingCertificate(const TrustCertificate& certificate,
                                                   const ProfilePath& profile) const override;
    void install(const TrustCertificate& certificate, const ProfilePath& profile) const override;
    std::vector<TrustStoreEntry> listCertificates(const ProfilePath& profile) const override;
    std::string target() const override;
    void uninstall(const TrustCertificate& certificate, const ProfilePath& profile) const override;

    // Splits a line of certutil's listing into columns at runs of two or more
    // white-space characters, after trimming it.
    static std::vector<std::string> listingColumns(std::string_view line);

  private:
    // The tool, the checked profile and its database spec ("sql:" or "dbm:" and
    // the profile path), in this order, so a missing tool is reported first.
    struct Database {
        std::string certutil;
        std::filesystem::path profile;
        std::string spec;
    };
    // A line of the database's listing: a nickname and its trust attributes.
    struct ListedEntry {
        std::string nickname;
        std::string trust;
    };

    std::string certutil() const;
    std::string certutilInstallGuidance() const;
    static std::filesystem::path requireProfile(const ProfilePath& profile);
    static std::string databaseScheme(const std::filesystem::path& profile);
    Database open(const ProfilePath& profile) const;
    std::vector<ListedEntry> listedEntries(const Database& database) const;
    bool nicknameHolds(const Database& database, const TrustCertificate& certificate) const;
    std::optional<ListedEntry> entryUnderAnotherNickname(const Database& database,
                                                         const TrustCertificate& certificate) const;
    ExternalProcessRunner::ProcessResult runChecked(const std::vector<std::string>& arguments) const;

    const ExternalProcessRunner& runner_;
    const ExecutableLocator& locator_;
    OperatingSystemName operatingSystemName_;
};

}  // namespace keldrow::cli::service::trust
