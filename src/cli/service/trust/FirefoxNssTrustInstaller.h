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
// another program's) stay as they are.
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

    // A certificate database "sql:" spec keeps a nickname per certificate; a
    // "dbm:" one files every certificate of one subject under one nickname.
    static bool nicknamePerCertificate(std::string_view spec);

    // The PKCS #11 URI that certutil takes in place of a nickname for the
    // certificates of the internal database with the key of `certificate`: NSS
    // gives a certificate the SHA-1 of its public key value (an RSA modulus, an
    // EC point) as its CKA_ID. Nothing for other key types.
    static std::optional<std::string> keyIdQuery(const cert::x509::Certificate& certificate);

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
    std::optional<bool> heldByKey(const Database& database, const TrustCertificate& certificate) const;
    Holding locate(const Database& database, const TrustCertificate& certificate) const;
    std::size_t certificatesNamed(const Database& database, const std::string& nickname) const;
    ExternalProcessRunner::ProcessResult read(const std::vector<std::string>& command) const;
    ExternalProcessRunner::ProcessResult runChecked(const std::vector<std::string>& arguments) const;

    const ExternalProcessRunner& runner_;
    const ExecutableLocator& locator_;
    OperatingSystemName operatingSystemName_;
};

}  // namespace keldrow::cli::service::trust
