#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cert/x509/Certificate.h"
#include "cli/service/trust/ExecutableLocator.h"
#include "cli/service/trust/ExternalProcessRunner.h"
#include "cli/service/trust/OperatingSystem.h"
#include "cli/service/trust/PlatformTrustInstaller.h"
#include "cli/service/trust/TrustStoreChanges.h"

namespace keldrow::cli::service::trust {

// The certificate database of one Firefox profile ("firefox"), changed only
// through the Mozilla NSS certutil found on PATH. The product's certificate is
// kept under its nickname with the trust "C,," (a CA that issues TLS server
// certificates). NSS keeps one nickname per certificate (per subject in a
// "dbm:" database): adding a certificate that is already there under another
// nickname keeps that nickname and replaces its trust, so an entry this
// program did not add is never added again, changed or deleted. A certificate
// is known by its bytes: a nickname query returns every certificate of the
// named one's subject, and the product's certificate is looked for among them,
// so that other certificates of its subject (another root of the same name,
// another program's) stay as they are. The product's entry counts only while
// it trusts the CA for websites ("C" in its SSL trust), as another program's
// does. A failure of certutil is never read as an answer: only its own words
// that it knows no such name mean absent. Every operation takes the profile's
// lock and decides under it; a change runs with its check as one step for an
// interrupt.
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
    // It stages the copies it hands certutil itself: a PEM one to add, a DER
    // one to find the certificate by.
    bool installsFromFile() const override { return false; }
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

    // A certificate database "sql:" spec keeps a nickname per certificate; a
    // "dbm:" one files every certificate of one subject under one nickname.
    static bool nicknamePerCertificate(std::string_view spec);

    // What certutil shows for a file of a certificate (`-L -n <file>`): the
    // certificate as the database keeps it, with its trust, when it is there,
    // and the database's other certificates of its subject. Read from the
    // printed form: a block from each "Certificate:" line, its SHA-256
    // fingerprint, and its trust flags, which only a stored certificate has.
    struct Standing {
        bool stored = false;
        bool trustedForTls = false;
        bool otherStoredOfSubject = false;

        friend bool operator==(const Standing&, const Standing&) = default;
    };
    static std::optional<Standing> standingIn(std::string_view printed, std::string_view fingerprintSha256);

  private:
    // The tool, the checked profile and its database spec ("sql:" or "dbm:" and
    // the profile path), in this order, so a missing tool is reported first.
    struct Database {
        std::string certutil;
        std::filesystem::path profile;
        std::string spec;
    };
    // A nickname as NSS knows it, the PEM text its query returns (NSS returns
    // every certificate of the subject of the one it names), and whether every
    // listing line that may be it trusts a CA for websites.
    struct Label {
        std::string nickname;
        std::string pem;
        bool trustedForTls = false;
    };
    // A nickname and what it holds.
    struct Named {
        std::string nickname;
        std::vector<cert::x509::Certificate> certificates;
    };
    // Where the database holds the certificate: under the product's nickname,
    // or under other nicknames (with whether Firefox trusts it there); what the
    // query for the product's nickname returns (nothing when NSS does not know
    // it); in a "dbm:" database, the nicknames that hold another certificate of
    // its subject.
    struct Holding {
        bool ours = false;
        bool trusted = false;
        std::optional<std::vector<cert::x509::Certificate>> ourNickname;
        std::vector<std::string> others;
        bool othersTrusted = false;
        std::vector<Named> sameSubject;
    };
    std::string certutil() const;
    std::string certutilInstallGuidance() const;
    static std::filesystem::path requireProfile(const ProfilePath& profile);
    static std::string databaseScheme(const std::filesystem::path& profile);
    Database open(const ProfilePath& profile) const;
    std::vector<ListedEntry> listedEntries(const Database& database) const;
    static std::vector<std::string> nicknameQuery(const Database& database, const std::string& nickname);
    void addLabels(const Database& database, const std::vector<ListedEntry>& lines, bool goneIfUnknown,
                   std::vector<Label>& labels) const;
    std::vector<Label> labels(const Database& database, std::vector<ListedEntry> lines,
                              bool goneIfUnknown) const;
    std::optional<std::vector<cert::x509::Certificate>> certificatesOf(const Database& database,
                                                                       const std::string& nickname) const;
    Standing standing(const Database& database, const std::filesystem::path& der,
                      const std::string& fingerprintSha256) const;
    Holding locate(const Database& database, const TrustCertificate& certificate,
                   const std::filesystem::path& der) const;
    template <class Change>
    void changeProfile(const Database& database, const TrustCertificate& certificate,
                       const std::filesystem::path& der, bool installing, Change&& change) const;
    [[noreturn]] static void unreadable(const Database& database, const std::vector<std::string>& command,
                                        const ExternalProcessRunner::ProcessResult& result);
    std::size_t certificatesNamed(const Database& database, const std::string& nickname) const;
    ExternalProcessRunner::ProcessResult read(const std::vector<std::string>& command) const;
    void runChange(const std::vector<std::string>& arguments) const;

    const ExternalProcessRunner& runner_;
    const ExecutableLocator& locator_;
    mutable TrustStoreChanges changes_;
    OperatingSystemName operatingSystemName_;
};

}  // namespace keldrow::cli::service::trust
