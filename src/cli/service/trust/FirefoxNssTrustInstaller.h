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

    // A line of certutil's listing: a nickname and its trust attributes, and how
    // many spaces before the trust could still belong to the nickname.
    struct ListedEntry {
        std::string nickname;
        std::string trust;
        std::size_t hiddenSpaces = 0;

        friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
    };

    // Reads a line of `certutil -L` from its end: white space, then the trust
    // attributes (three comma-separated fields of trust letters) close the line;
    // the nickname is all before them, its trailing spaces removed. certutil
    // pads a nickname to 60 columns and puts one space before the trust, so a
    // nickname may be longer than that, hold runs of spaces or end in spaces.
    // Nothing for the header, the legend under it, a blank line or a line with
    // no nickname.
    static std::optional<ListedEntry> listingEntry(std::string_view line);

  private:
    // The tool, the checked profile and its database spec ("sql:" or "dbm:" and
    // the profile path), in this order, so a missing tool is reported first.
    struct Database {
        std::string certutil;
        std::filesystem::path profile;
        std::string spec;
    };
    std::string certutil() const;
    std::string certutilInstallGuidance() const;
    static std::filesystem::path requireProfile(const ProfilePath& profile);
    static std::string databaseScheme(const std::filesystem::path& profile);
    Database open(const ProfilePath& profile) const;
    std::vector<ListedEntry> listedEntries(const Database& database) const;
    std::string listedCertificates(const Database& database, ListedEntry& entry) const;
    bool nicknameHolds(const Database& database, const TrustCertificate& certificate) const;
    std::optional<ListedEntry> entryUnderAnotherNickname(const Database& database,
                                                         const TrustCertificate& certificate) const;
    ExternalProcessRunner::ProcessResult runChecked(const std::vector<std::string>& arguments) const;

    const ExternalProcessRunner& runner_;
    const ExecutableLocator& locator_;
    OperatingSystemName operatingSystemName_;
};

}  // namespace keldrow::cli::service::trust
