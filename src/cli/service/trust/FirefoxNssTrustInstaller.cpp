#include "cli/service/trust/FirefoxNssTrustInstaller.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "cert/x509/CertificateCodec.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/trust/TrustStoreCertificateParser.h"
#include "cli/service/trust/TrustTarget.h"
#include "util/Errors.h"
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

ExternalProcessRunner::ProcessResult FirefoxNssTrustInstaller::runChecked(
    const std::vector<std::string>& arguments) const {
    ExternalProcessRunner::ProcessResult result = runner_.run(arguments);
    result.requireSuccess(arguments);
    return result;
}

bool FirefoxNssTrustInstaller::nicknameHolds(const Database& database,
                                             const TrustCertificate& certificate) const {
    const ExternalProcessRunner::ProcessResult result =
        runner_.run({database.certutil, "-L", "-d", database.spec, "-n", certificate.nickname(), "-a"});
    if (result.exitCode() != 0) {
        return false;  // most often: NSS knows no such nickname
    }
    try {
        const cert::x509::Certificate found = CertificateCodec::read(
            util::toUsAscii(result.stdoutText()), std::string_view("Firefox NSS certificate"));
        return CertificateCodec::fingerprintSha256(found) == certificate.fingerprintSha256();
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to parse certificate returned by Firefox NSS",
                                     std::current_exception());
    }
}

std::optional<FirefoxNssTrustInstaller::ListedEntry> FirefoxNssTrustInstaller::entryUnderAnotherNickname(
    const Database& database, const TrustCertificate& certificate) const {
    for (ListedEntry& entry : listedEntries(database)) {
        if (entry.nickname == certificate.nickname()) {
            continue;
        }
        const std::string pem = listedCertificates(database, entry);
        try {
            for (const cert::x509::Certificate& found : CertificateCodec::readAll(
                     util::toUsAscii(pem), std::string_view("Firefox NSS certificate"))) {
                if (CertificateCodec::fingerprintSha256(found) == certificate.fingerprintSha256()) {
                    return std::move(entry);
                }
            }
        } catch (const std::exception&) {
            throw util::CausedStateError("Unable to parse certificate returned by Firefox NSS",
                                         std::current_exception());
        }
    }
    return std::nullopt;
}

// An entry of another nickname counts when Firefox trusts it for websites,
// as it then trusts the CA whatever the entry is called.
TrustStorePresence FirefoxNssTrustInstaller::containsMatchingCertificate(const TrustCertificate& certificate,
                                                                         const ProfilePath& profile) const {
    const Database database = open(profile);
    if (nicknameHolds(database, certificate)) {
        return {true};
    }
    const std::optional<ListedEntry> other = entryUnderAnotherNickname(database, certificate);
    if (!other) {
        return {false};
    }
    if (trustedForTls(other->trust)) {
        return {true, "It is held under the nickname " + inQuotes(other->nickname) +
                          ", which keldrow did not add; manage it in Firefox's certificate settings."};
    }
    return {false, "It is held under the nickname " + inQuotes(other->nickname) +
                       " without trust for websites, which keldrow did not add; change or delete it in "
                       "Firefox's certificate settings."};
}

void FirefoxNssTrustInstaller::install(const TrustCertificate& certificate,
                                       const ProfilePath& profile) const {
    const Database database = open(profile);
    if (const std::optional<ListedEntry> other = entryUnderAnotherNickname(database, certificate)) {
        if (trustedForTls(other->trust)) {
            return;  // trusted as it stands
        }
        throw failure::CliUserMessageException(
            "The CA is already in the Firefox profile under the nickname " + inQuotes(other->nickname) +
                " without trust for websites, and keldrow does not change entries it did not add.",
            failure::CliFailureReason::CONFLICT,
            "Trust " + inQuotes(other->nickname) +
                " to identify websites in Firefox's certificate settings, or delete that entry, then run "
                "this command again.");
    }
    runChecked({database.certutil, "-A", "-d", database.spec, "-n", certificate.nickname(), "-t",
                trustAttributes, "-i", certificate.sourcePath().string()});
}

void FirefoxNssTrustInstaller::uninstall(const TrustCertificate& certificate,
                                         const ProfilePath& profile) const {
    const Database database = open(profile);
    if (!nicknameHolds(database, certificate)) {
        if (const std::optional<ListedEntry> other = entryUnderAnotherNickname(database, certificate)) {
            throw failure::CliUserMessageException(
                "The CA is in the Firefox profile under the nickname " + inQuotes(other->nickname) +
                    ", which keldrow did not add, so it was left in place.",
                failure::CliFailureReason::CONFLICT,
                "Delete " + inQuotes(other->nickname) +
                    " in Firefox's certificate settings if this profile should no longer trust the CA.");
        }
    }
    runChecked({database.certutil, "-D", "-d", database.spec, "-n", certificate.nickname()});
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

// One entry per nickname: NSS lists a nickname once for each certificate it
// holds, and the query for the nickname returns them all.
std::vector<FirefoxNssTrustInstaller::ListedEntry> FirefoxNssTrustInstaller::listedEntries(
    const Database& database) const {
    const ExternalProcessRunner::ProcessResult listing =
        runChecked({database.certutil, "-L", "-d", database.spec});
    std::vector<ListedEntry> entries;
    for (const std::string& line : util::splitLines(listing.stdoutText())) {
        std::optional<ListedEntry> entry = listingEntry(line);
        if (!entry) {
            continue;
        }
        const auto same = std::find_if(entries.begin(), entries.end(), [&](const ListedEntry& listed) {
            return listed.nickname == entry->nickname;
        });
        if (same == entries.end()) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

// The PEM text of a listed nickname's certificates. The listing does not show
// whether the nickname ends in spaces, so when NSS knows no nickname as listed
// the spaces the line hides are tried; the entry then carries the nickname NSS
// knows. When none is known, the query as listed fails with the tool's answer.
std::string FirefoxNssTrustInstaller::listedCertificates(const Database& database, ListedEntry& entry) const {
    std::optional<std::pair<std::vector<std::string>, ExternalProcessRunner::ProcessResult>> firstFailure;
    for (const std::size_t count : hiddenSpaceCounts(entry.hiddenSpaces)) {
        std::string nickname = entry.nickname + std::string(count, ' ');
        std::vector<std::string> query{database.certutil, "-L", "-d", database.spec, "-n", nickname, "-a"};
        ExternalProcessRunner::ProcessResult result = runner_.run(query);
        if (result.exitCode() == 0) {
            entry.nickname = std::move(nickname);
            entry.hiddenSpaces = 0;
            return result.stdoutText();
        }
        if (!firstFailure) {
            firstFailure.emplace(std::move(query), std::move(result));
        }
    }
    firstFailure->second.requireSuccess(firstFailure->first);  // raises: its exit status is not 0
    throw util::StateError("certutil found no listed nickname");
}

std::vector<TrustStoreEntry> FirefoxNssTrustInstaller::listCertificates(const ProfilePath& profile) const {
    const Database database = open(profile);
    std::vector<TrustStoreEntry> entries;
    for (ListedEntry& listed : listedEntries(database)) {
        const std::string pem = listedCertificates(database, listed);
        for (TrustStoreEntry& entry : TrustStoreCertificateParser::parsePem(
                 target(), database.profile.string(), listed.nickname, pem)) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

}  // namespace keldrow::cli::service::trust
