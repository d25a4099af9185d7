#include "cli/service/trust/FirefoxNssTrustInstaller.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <openssl/x509.h>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateText.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/trust/StagedTrustCertificate.h"
#include "cli/service/trust/TrustCertificateValidator.h"
#include "cli/service/trust/TrustCommandText.h"
#include "cli/service/trust/TrustStoreCertificateParser.h"
#include "cli/service/trust/TrustTarget.h"
#include "util/Errors.h"
#include "util/FileOperations.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

using cert::x509::CertificateCodec;

namespace {

bool isListingWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isTrustLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "CT,C,C", "c,C," or ",,": three comma-separated fields of trust letters.
bool isTrustAttributes(std::string_view text) {
    std::size_t commas = 0;
    for (const char c : text) {
        if (c == ',') {
            ++commas;
        } else if (!isTrustLetter(c)) {
            return false;
        }
    }
    return commas == 2;
}

// The order in which to try the spaces a listing line hides after a nickname:
// none (the usual case), all of them (a nickname longer than the padding, which
// certutil follows with a single space), then each count in between.
std::vector<std::size_t> hiddenSpaceCounts(std::size_t hidden) {
    std::vector<std::size_t> counts{0};
    if (hidden > 0) {
        counts.push_back(hidden);
    }
    for (std::size_t count = 1; count < hidden; ++count) {
        counts.push_back(count);
    }
    return counts;
}

// certutil's own answer that it knows no certificate by that name (status
// 255, as for every failure of it, so the words decide).
bool knowsNoSuchName(const ExternalProcessRunner::ProcessResult& result) {
    return result.exitCode() == 255 && result.stderrText().find("Could not find cert") != std::string::npos;
}

bool entryExists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found &&
           !ignored;
}

bool isRegularFile(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

// Whether NSS trust attributes ("CT,C,C") make the entry a CA trusted to issue
// TLS server certificates: "C" in the first of the three fields.
bool trustedForTls(std::string_view trust) {
    return trust.substr(0, trust.find(',')).find('C') != std::string_view::npos;
}

std::string inQuotes(std::string_view nickname) {
    return "\"" + std::string(nickname) + "\"";
}

std::size_t pemBlocks(std::string_view pem) {
    std::size_t blocks = 0;
    for (std::size_t at = pem.find("-----BEGIN "); at != std::string_view::npos;
         at = pem.find("-----BEGIN ", at + 1)) {
        ++blocks;
    }
    return blocks;
}

// Every certificate of a query's answer: all those of one subject.
std::vector<cert::x509::Certificate> nssCertificates(std::string_view pem) {
    try {
        return CertificateCodec::readAll(util::toUsAscii(pem), std::string_view("Firefox NSS certificate"));
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to parse certificate returned by Firefox NSS",
                                     std::current_exception());
    }
}

}  // namespace

FirefoxNssTrustInstaller::FirefoxNssTrustInstaller(const ExternalProcessRunner& runner,
                                                   const ExecutableLocator& locator,
                                                   OperatingSystemName operatingSystemName)
    : runner_(runner), locator_(locator), operatingSystemName_(std::move(operatingSystemName)) {}

std::string FirefoxNssTrustInstaller::target() const {
    return std::string(TrustTarget::FIREFOX.id());
}

std::string FirefoxNssTrustInstaller::certutilInstallGuidance() const {
    const std::string name = operatingSystemName_();
    if (operatingSystemNameContains(name, "mac")) {
        return "On macOS, install it with 'brew install nss' and keep certutil on PATH.";
    }
    if (operatingSystemNameContains(name, "linux")) {
        return "On Debian or Ubuntu, install 'libnss3-tools'; on Fedora or RHEL, install 'nss-tools'; on "
               "Arch, "
               "install 'nss'.";
    }
    if (operatingSystemNameContains(name, "win")) {
        return "On Windows, install the Mozilla NSS tools and add their directory to PATH; the Windows "
               "system "
               "certutil.exe is not the Firefox NSS tool.";
    }
    return "Install the Mozilla NSS tools from your operating system package manager and keep certutil on "
           "PATH.";
}

std::string FirefoxNssTrustInstaller::certutil() const {
    const std::optional<std::filesystem::path> found = locator_.find("certutil", {});
    if (!found) {
        throw util::StateError("Firefox trust operations require Mozilla NSS certutil on PATH. " +
                               certutilInstallGuidance() + " Then run this command again.");
    }
    return found->string();
}

std::filesystem::path FirefoxNssTrustInstaller::requireProfile(const ProfilePath& profile) {
    if (!profile || profile->empty()) {
        throw util::ArgumentError("Firefox profile is required");
    }
    const std::filesystem::path path = util::absoluteNormalized(*profile);
    std::error_code ignored;
    if (!std::filesystem::is_directory(path, ignored)) {
        throw util::ArgumentError("Firefox profile directory does not exist: " + path.string());
    }
    if (entryExists(path / "cert9.db") || entryExists(path / "cert8.db")) {
        return path;
    }
    throw util::ArgumentError("Firefox profile does not contain an NSS certificate database: " +
                              path.string());
}

std::string FirefoxNssTrustInstaller::databaseScheme(const std::filesystem::path& profile) {
    if (isRegularFile(profile / "cert9.db")) {
        return "sql:" + profile.string();
    }
    if (isRegularFile(profile / "cert8.db")) {
        return "dbm:" + profile.string();
    }
    throw util::ArgumentError("Firefox profile does not contain a supported NSS certificate database: " +
                              profile.string());
}

FirefoxNssTrustInstaller::Database FirefoxNssTrustInstaller::open(const ProfilePath& profile) const {
    Database database;
    database.certutil = certutil();
    database.profile = requireProfile(profile);
    database.spec = databaseScheme(database.profile);
    return database;
}

// A change runs to its end even if this program is killed meanwhile.
void FirefoxNssTrustInstaller::runChange(const std::vector<std::string>& arguments) const {
    runner_.runChange(arguments).requireSuccess(arguments);
}

void FirefoxNssTrustInstaller::unreadable(const Database& database, const std::vector<std::string>& command,
                                          const ExternalProcessRunner::ProcessResult& result) {
    try {
        result.requireSuccess(command);
        throw util::StateError("certutil gave no answer");
    } catch (const util::StateError&) {
        throw util::CausedStateError(
            "Unable to read the Firefox profile " + database.profile.string() + " with certutil",
            std::current_exception());
    }
}

// A listing or query. certutil ends one with the status 1 and no message when
// another program changes the database while it reads; read again, it shows
// the database as it is. Any other failure is the caller's to read.
ExternalProcessRunner::ProcessResult FirefoxNssTrustInstaller::read(
    const std::vector<std::string>& command) const {
    ExternalProcessRunner::ProcessResult result = runner_.run(command);
    for (int again = 0; again < 4 && result.exitCode() == 1; ++again) {
        result = runner_.run(command);
    }
    return result;
}

std::optional<std::vector<cert::x509::Certificate>> FirefoxNssTrustInstaller::certificatesOf(
    const Database& database, const std::string& nickname) const {
    const std::vector<std::string> query = nicknameQuery(database, nickname);
    const ExternalProcessRunner::ProcessResult result = read(query);
    if (knowsNoSuchName(result)) {
        return std::nullopt;
    }
    if (result.exitCode() != 0) {
        unreadable(database, query, result);
    }
    return nssCertificates(result.stdoutText());
}

bool FirefoxNssTrustInstaller::nicknamePerCertificate(std::string_view spec) {
    return spec.starts_with("sql:");
}

namespace {

bool holds(const std::vector<cert::x509::Certificate>& certificates, const TrustCertificate& certificate) {
    return std::any_of(certificates.begin(), certificates.end(), [&](const cert::x509::Certificate& found) {
        return found.der() == certificate.certificate().der();
    });
}

bool sameSubject(const cert::x509::Certificate& a, const cert::x509::Certificate& b) {
    return X509_NAME_cmp(X509_get_subject_name(a.x509()), X509_get_subject_name(b.x509())) == 0;
}

// Whether the nickname is the one this program gives another of the
// certificates a query returned: that one holds it, not `certificate`.
bool namesAnother(const std::string& nickname, const std::vector<cert::x509::Certificate>& held,
                  const TrustCertificate& certificate) {
    return std::any_of(held.begin(), held.end(), [&](const cert::x509::Certificate& found) {
        return found.der() != certificate.certificate().der() &&
               TrustCertificateValidator::nickname(CertificateCodec::fingerprintSha256(found)) == nickname;
    });
}

std::string quotedList(const std::vector<std::string>& nicknames) {
    std::string text;
    for (std::size_t i = 0; i < nicknames.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == nicknames.size() ? " or " : ", ") + inQuotes(nicknames[i]);
    }
    return text;
}

std::string heldUnder(const std::vector<std::string>& nicknames) {
    return nicknames.size() == 1 ? "the nickname " + inQuotes(nicknames[0])
                                 : "one of the nicknames " + quotedList(nicknames);
}

// What a nickname holds, for a message: each certificate's subject and
// SHA-256 fingerprint.
std::string described(const std::vector<cert::x509::Certificate>& certificates) {
    std::string text;
    for (const cert::x509::Certificate& found : certificates) {
        text += (text.empty() ? "" : "; ") + cert::x509::CertificateText::subjectDn(found) + " (SHA-256 " +
                CertificateCodec::fingerprintSha256(found) + ")";
    }
    return text;
}

}  // namespace

std::optional<FirefoxNssTrustInstaller::Standing> FirefoxNssTrustInstaller::standingIn(
    std::string_view printed, std::string_view fingerprintSha256) {
    struct Block {
        std::string fingerprint;
        bool stored = false;
        bool trustedForTls = false;
    };
    std::vector<Block> blocks;
    const std::vector<std::string> lines = util::splitLines(printed);
    std::string_view flags;  // the trust flags being read: "SSL Flags:", ...
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string line = util::trim(lines[i]);
        if (lines[i] == "Certificate:") {
            blocks.emplace_back();
            flags = {};
        } else if (blocks.empty()) {
            continue;
        } else if (line == "Fingerprint (SHA-256):" && i + 1 < lines.size()) {
            std::string digits = util::trim(lines[++i]);
            std::erase(digits, ':');
            blocks.back().fingerprint = util::toLowerCase(digits);
        } else if (line == "Certificate Trust Flags:") {
            blocks.back().stored = true;
        } else if (blocks.back().stored && line.ends_with(" Flags:")) {
            flags = line == "SSL Flags:" ? "SSL" : "other";
        } else if (flags == "SSL" && line == "Trusted CA") {
            blocks.back().trustedForTls = true;
        }
    }
    std::optional<Standing> found;
    bool others = false;
    for (const Block& block : blocks) {
        if (block.fingerprint == fingerprintSha256) {
            found = Standing{block.stored, block.trustedForTls, false};
        } else {
            others = others || block.stored;
        }
    }
    if (found) {
        found->otherStoredOfSubject = others;
    }
    return found;
}

// One query whatever the database holds: certutil reads the file, finds the
// certificate in the database by its bytes when it is there, and shows it with
// every stored certificate of its subject.
FirefoxNssTrustInstaller::Standing FirefoxNssTrustInstaller::standing(const Database& database,
                                                                      const std::filesystem::path& der,
                                                                      const std::string& fingerprintSha256) const {
    const std::vector<std::string> query{database.certutil, "-L", "-d", database.spec, "-n", der.string()};
    const ExternalProcessRunner::ProcessResult result = read(query);
    if (result.exitCode() != 0) {
        unreadable(database, query, result);
    }
    const std::optional<Standing> found = standingIn(result.stdoutText(), fingerprintSha256);
    if (!found) {
        throw util::StateError("certutil did not show the certificate of " + der.string() +
                               " for the Firefox profile " + database.profile.string());
    }
    return *found;
}

// Two queries settle the usual cases: the product's nickname, and the
// certificate by its bytes (absent, or installed with its trust); only when
// another nickname holds it, or in a "dbm:" database one of its subject, is
// every nickname of the listing asked, to name it.
FirefoxNssTrustInstaller::Holding FirefoxNssTrustInstaller::locate(const Database& database,
                                                                   const TrustCertificate& certificate,
                                                                   const std::filesystem::path& der) const {
    Holding holding;
    holding.ourNickname = certificatesOf(database, certificate.nickname());
    const Standing standing = this->standing(database, der, certificate.fingerprintSha256());
    if (holding.ourNickname && holds(*holding.ourNickname, certificate)) {
        holding.ours = true;
        holding.trusted = standing.trustedForTls;
        return holding;
    }
    if (!standing.stored && (nicknamePerCertificate(database.spec) || !standing.otherStoredOfSubject)) {
        return holding;
    }
    holding.othersTrusted = true;
    for (const Label& label : labels(database, listedEntries(database), true)) {
        std::vector<cert::x509::Certificate> held = nssCertificates(label.pem);
        if (holds(held, certificate) && label.nickname == certificate.nickname()) {
            // The first query failed while another program changed the database.
            holding = Holding{};
            holding.ours = true;
            holding.trusted = label.trustedForTls;
            holding.ourNickname = std::move(held);
            return holding;
        }
        if (label.nickname == certificate.nickname()) {
            continue;
        }
        if (holds(held, certificate)) {
            if (namesAnother(label.nickname, held, certificate)) {
                continue;  // our own name of another root of this subject
            }
            holding.others.push_back(label.nickname);
            holding.othersTrusted = holding.othersTrusted && label.trustedForTls;
        } else if (!nicknamePerCertificate(database.spec) &&
                   std::any_of(held.begin(), held.end(), [&](const cert::x509::Certificate& found) {
                       return sameSubject(found, certificate.certificate());
                   })) {
            holding.sameSubject.push_back(Named{label.nickname, std::move(held)});
        }
    }
    return holding;
}

namespace {

std::string withoutTlsTrust(const TrustCertificate& certificate) {
    return "keldrow's entry " + inQuotes(certificate.nickname()) +
           " holds it without the trust to identify websites (\"C\" in its SSL trust)";
}

}  // namespace

namespace {

// Every keldrow run takes turns on the profile's directory: NSS keeps no lock
// of its own across certutil runs, so two changes would each decide from what
// the other was about to change, and its SQL database refuses a reader while
// a writer holds it (SEC_ERROR_BAD_DATABASE), which a read must not take for
// an answer.

util::FileLock lockProfile(const std::filesystem::path& profile) {
    try {
        return util::FileOperations::posix().lockDirectoryExclusive(profile);
    } catch (const std::filesystem::filesystem_error&) {
        throw failure::CliUserMessageException(
            "Unable to lock the Firefox profile " + profile.string() + ".",
            failure::CliFailureReason::CONFIGURATION,
            "Check that the directory is readable, then run the command again.", std::current_exception());
    }
}

}  // namespace

// An entry of another nickname counts when Firefox trusts it for websites,
// as it then trusts the CA whatever the entry is called; keldrow's own entry
// counts on the same terms.
TrustStorePresence FirefoxNssTrustInstaller::containsMatchingCertificate(const TrustCertificate& certificate,
                                                                         const ProfilePath& profile) const {
    const Database database = open(profile);
    const StagedTrustCertificate staged(certificate, util::FileOperations::posix());
    const util::FileLock lock = lockProfile(database.profile);
    const Holding holding = locate(database, certificate, staged.derPath());
    if (holding.ours) {
        if (holding.trusted) {
            return {true};
        }
        return {false,
                withoutTlsTrust(certificate) + "; run " +
                    trustCommandText("install", TrustTarget::FIREFOX, database.profile, certificate.sourcePath(),
                                     certificate) +
                    " to trust it again.",
                true};
    }
    if (!holding.others.empty()) {
        if (holding.othersTrusted) {
            return {true, "It is held under " + heldUnder(holding.others) +
                              ", which keldrow did not add; manage it in Firefox's certificate settings."};
        }
        return {false, "It is held under " + heldUnder(holding.others) +
                           " without trust for websites, which keldrow did not add; change or delete it in "
                           "Firefox's certificate settings."};
    }
    if (holding.ourNickname) {
        return {false, "The nickname " + inQuotes(certificate.nickname()) + " holds " +
                           described(*holding.ourNickname) + " instead, which keldrow did not add."};
    }
    return {false};
}

// The tool is never cut short in the middle of its write, which left the
// database unreadable to every reader until something opened it for writing.
template <class Change>
void FirefoxNssTrustInstaller::changeProfile(const Database& database, const TrustCertificate& certificate,
                                             const std::filesystem::path& der, bool installing,
                                             Change&& change) const {
    changes_.change(change, [&] {
        const auto command = [&](std::string_view verb) {
            return trustCommandText(verb, TrustTarget::FIREFOX, database.profile, certificate.sourcePath(),
                                    certificate);
        };
        try {
            const Standing after = standing(database, der, certificate.fingerprintSha256());
            const std::string profile = "the Firefox profile " + database.profile.string();
            if (installing && after.stored && after.trustedForTls) {
                return "The CA was installed in firefox before the interrupt took effect: " + profile +
                       " trusts it for websites. To take it out again: " + command("remove");
            }
            if (installing && after.stored) {
                return profile + " holds the CA, but without trust for websites. To trust it: " +
                       command("install");
            }
            if (!installing && !after.stored) {
                return "The CA was removed from firefox before the interrupt took effect: " + profile +
                       " no longer holds it. To put it back: " + command("install");
            }
            return std::string();
        } catch (const std::exception&) {
            return "The change of the Firefox profile " + database.profile.string() +
                   " may have been made; see what it holds with " + command("verify");
        }
    });
}

void FirefoxNssTrustInstaller::install(const TrustCertificate& certificate,
                                       const ProfilePath& profile) const {
    const Database database = open(profile);
    const StagedTrustCertificate staged(certificate, util::FileOperations::posix());
    const util::FileLock lock = lockProfile(database.profile);
    const Holding holding = locate(database, certificate, staged.derPath());
    if (holding.ours) {
        if (holding.trusted) {
            return;  // added already, by another run meanwhile
        }
        // In a "dbm:" database certutil changes the trust of the nickname's
        // certificate of its choosing, which may not be ours.
        if (holding.ourNickname->size() > 1) {
            if (const std::size_t named = certificatesNamed(database, certificate.nickname()); named > 1) {
                throw failure::CliUserMessageException(
                    withoutTlsTrust(certificate) + ", and the nickname holds " + std::to_string(named) +
                        " certificates (" + described(*holding.ourNickname) +
                        "), so certutil cannot trust keldrow's CA alone; nothing was changed.",
                    failure::CliFailureReason::CONFLICT,
                    "Trust the CA to identify websites in Firefox's certificate settings.");
            }
        }
        changeProfile(database, certificate, staged.derPath(), true, [&] {
            runChange({database.certutil, "-M", "-d", database.spec, "-n", certificate.nickname(), "-t",
                       trustAttributes});
        });
        return;
    }
    if (!holding.others.empty()) {
        if (holding.othersTrusted) {
            return;  // trusted as it stands
        }
        throw failure::CliUserMessageException(
            "The CA is already in the Firefox profile under " + heldUnder(holding.others) +
                " without trust for websites, and keldrow does not change entries it did not add.",
            failure::CliFailureReason::CONFLICT,
            "Trust " + quotedList(holding.others) +
                " to identify websites in Firefox's certificate settings, or delete that entry, then run "
                "this command again.");
    }
    if (holding.ourNickname) {
        throw failure::CliUserMessageException(
            "The nickname " + inQuotes(certificate.nickname()) + " in the Firefox profile holds " +
                described(*holding.ourNickname) + ", which keldrow did not add, so nothing was changed.",
            failure::CliFailureReason::CONFLICT,
            "Delete or rename " + inQuotes(certificate.nickname()) +
                " in Firefox's certificate settings, then run this command again.");
    }
    if (!holding.sameSubject.empty()) {
        // This database would file the CA under that nickname, beside a
        // certificate certutil could not tell from it.
        const Named& other = holding.sameSubject.front();
        throw failure::CliUserMessageException(
            "The Firefox profile keeps every certificate of one subject under one nickname, and " +
                inQuotes(other.nickname) + " holds " + described(other.certificates) +
                " of this CA's subject; keldrow cannot add the CA beside it without changing that entry, so "
                "nothing was changed.",
            failure::CliFailureReason::CONFLICT,
            "Delete " + inQuotes(other.nickname) +
                " in Firefox's certificate settings, or convert the profile to an SQL database "
                "(cert9.db), then run this command again.");
    }
    changeProfile(database, certificate, staged.derPath(), true, [&] {
        runChange({database.certutil, "-A", "-d", database.spec, "-n", certificate.nickname(), "-t",
                   trustAttributes, "-i", staged.certificate().sourcePath().string()});
    });
}

void FirefoxNssTrustInstaller::uninstall(const TrustCertificate& certificate,
                                         const ProfilePath& profile) const {
    const Database database = open(profile);
    const StagedTrustCertificate staged(certificate, util::FileOperations::posix());
    const util::FileLock lock = lockProfile(database.profile);
    const Holding holding = locate(database, certificate, staged.derPath());
    if (!holding.ours) {
        if (!holding.others.empty()) {
            throw failure::CliUserMessageException(
                "The CA is in the Firefox profile under " + heldUnder(holding.others) +
                    ", which keldrow did not add, so it was left in place.",
                failure::CliFailureReason::CONFLICT,
                "Delete " + quotedList(holding.others) +
                    " in Firefox's certificate settings if this profile should no longer trust the CA.");
        }
        if (holding.ourNickname) {
            throw failure::CliUserMessageException(
                "The nickname " + inQuotes(certificate.nickname()) + " in the Firefox profile holds " +
                    described(*holding.ourNickname) + ", which keldrow did not add, so it was left in place.",
                failure::CliFailureReason::CONFLICT);
        }
        return;  // removed already, by another run meanwhile
    }
    if (holding.ourNickname->size() > 1) {
        // NSS files a nickname's certificates under one subject, so only then
        // may the nickname hold more than ours; certutil would delete one of
        // them of its own choosing.
        if (const std::size_t named = certificatesNamed(database, certificate.nickname()); named > 1) {
            throw failure::CliUserMessageException(
                "The nickname " + inQuotes(certificate.nickname()) + " in the Firefox profile holds " +
                    std::to_string(named) + " certificates (" + described(*holding.ourNickname) +
                    "), and certutil cannot delete keldrow's CA alone, so nothing was changed.",
                failure::CliFailureReason::CONFLICT,
                "Delete the CA in Firefox's certificate settings if this profile should no longer trust it.");
        }
    }
    changeProfile(database, certificate, staged.derPath(), false, [&] {
        runChange({database.certutil, "-D", "-d", database.spec, "-n", certificate.nickname()});
    });
}

std::optional<FirefoxNssTrustInstaller::ListedEntry> FirefoxNssTrustInstaller::listingEntry(
    std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && isListingWhitespace(line[end - 1])) {
        --end;
    }
    std::size_t start = end;
    while (start > 0 && !isListingWhitespace(line[start - 1])) {
        --start;
    }
    const std::string_view trust = line.substr(start, end - start);
    if (start == 0 || !isTrustAttributes(trust)) {
        return std::nullopt;  // the header, the legend, a blank line or no nickname before the trust
    }
    // Before the trust is certutil's own space; the padding before that may
    // hide trailing spaces of the nickname.
    const std::size_t fieldEnd = start - 1;
    std::size_t nicknameEnd = fieldEnd;
    while (nicknameEnd > 0 && line[nicknameEnd - 1] == ' ') {
        --nicknameEnd;
    }
    const std::string_view nickname = line.substr(0, nicknameEnd);
    if (util::isBlank(nickname)) {
        return std::nullopt;
    }
    return ListedEntry{std::string(nickname), std::string(trust), fieldEnd - nicknameEnd};
}

// Every line of the listing, in order: NSS lists a nickname once for each
// certificate it holds, and lines that read alike may be nicknames that differ
// in the spaces they end in.
std::vector<FirefoxNssTrustInstaller::ListedEntry> FirefoxNssTrustInstaller::listedEntries(
    const Database& database) const {
    const std::vector<std::string> command{database.certutil, "-L", "-d", database.spec};
    const ExternalProcessRunner::ProcessResult listing = read(command);
    if (listing.exitCode() != 0) {
        unreadable(database, command, listing);
    }
    std::vector<ListedEntry> entries;
    for (const std::string& line : util::splitLines(listing.stdoutText())) {
        if (std::optional<ListedEntry> entry = listingEntry(line)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

std::vector<std::string> FirefoxNssTrustInstaller::nicknameQuery(const Database& database,
                                                                 const std::string& nickname) {
    return {database.certutil, "-L", "-d", database.spec, "-n", nickname, "-a"};
}

// The nicknames NSS knows behind the listing lines that read as `lines[0]`
// (all of `lines` do). The listing does not show whether a nickname ends in
// spaces, so the spaces the lines hide are tried, none first, until each line
// is accounted for: by a nickname of its own or by a certificate of a nickname
// found. When none is known, the query as listed fails with the tool's answer,
// unless `goneIfUnknown`: a parallel run may have deleted the nickname since
// the listing, and a search for a certificate then has nothing to look at.
void FirefoxNssTrustInstaller::addLabels(const Database& database, const std::vector<ListedEntry>& lines,
                                         bool goneIfUnknown, std::vector<Label>& labels) const {
    std::size_t hidden = 0;
    bool trusted = true;
    for (const ListedEntry& line : lines) {
        hidden = std::max(hidden, line.hiddenSpaces);
        trusted = trusted && trustedForTls(line.trust);
    }
    std::size_t named = 0;
    std::size_t certificates = 0;
    std::optional<std::pair<std::vector<std::string>, ExternalProcessRunner::ProcessResult>> firstFailure;
    for (const std::size_t count : hiddenSpaceCounts(hidden)) {
        std::string nickname = lines.front().nickname + std::string(count, ' ');
        std::vector<std::string> query = nicknameQuery(database, nickname);
        ExternalProcessRunner::ProcessResult result = read(query);
        if (result.exitCode() == 0) {
            std::string pem = result.stdoutText();
            certificates += pemBlocks(pem);
            labels.push_back(Label{std::move(nickname), std::move(pem), trusted});
            if (++named >= lines.size() || certificates >= lines.size()) {
                return;
            }
        } else if (!knowsNoSuchName(result)) {
            unreadable(database, query, result);
        } else if (!firstFailure) {
            firstFailure.emplace(std::move(query), std::move(result));
        }
    }
    if (named == 0 && !goneIfUnknown) {
        firstFailure->second.requireSuccess(firstFailure->first);  // raises: its exit status is not 0
        throw util::StateError("certutil found no listed nickname");
    }
}

std::vector<FirefoxNssTrustInstaller::Label> FirefoxNssTrustInstaller::labels(const Database& database,
                                                                              std::vector<ListedEntry> lines,
                                                                              bool goneIfUnknown) const {
    std::vector<Label> found;
    while (!lines.empty()) {
        const std::string nickname = lines.front().nickname;
        const auto alike = std::stable_partition(
            lines.begin(), lines.end(), [&](const ListedEntry& line) { return line.nickname == nickname; });
        addLabels(database, std::vector<ListedEntry>(lines.begin(), alike), goneIfUnknown, found);
        lines.erase(lines.begin(), alike);
    }
    return found;
}

// How many certificates NSS files under exactly this nickname: the lines that
// read as it, less one for each nickname that only ends in more spaces.
std::size_t FirefoxNssTrustInstaller::certificatesNamed(const Database& database,
                                                        const std::string& nickname) const {
    std::vector<ListedEntry> alike = listedEntries(database);
    std::erase_if(alike, [&](const ListedEntry& line) { return line.nickname != nickname; });
    std::size_t lines = alike.size();
    if (lines <= 1) {
        return lines;
    }
    for (const Label& label : labels(database, std::move(alike), true)) {
        lines -= label.nickname != nickname && lines > 1 ? 1 : 0;
    }
    return lines;
}

std::vector<TrustStoreEntry> FirefoxNssTrustInstaller::listCertificates(const ProfilePath& profile) const {
    const Database database = open(profile);
    const util::FileLock lock = lockProfile(database.profile);
    std::vector<TrustStoreEntry> entries;
    for (const Label& label : labels(database, listedEntries(database), false)) {
        for (TrustStoreEntry& entry : TrustStoreCertificateParser::parsePem(
                 target(), database.profile.string(), label.nickname, label.pem)) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

}  // namespace keldrow::cli::service::trust
