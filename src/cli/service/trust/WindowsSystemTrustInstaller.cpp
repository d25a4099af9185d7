/*
 * Adds, finds, removes and lists certificates in the current Windows user's Root store by running
 * external tools. Each of these operations checks the operating system, locates its tool, builds
 * an argument vector and hands it to the runner. The presence check falls back on the listing, so
 * it may need both certutil and PowerShell. No state changes between calls; what is stored is read
 * afresh from Windows.
 */
#include "cli/service/trust/WindowsSystemTrustInstaller.h"

#include <algorithm>

#include "cli/service/trust/TrustStoreCertificateParser.h"
#include "cli/service/trust/TrustTarget.h"
#include "util/Base64.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

// The system name is kept as a function and called at each check, so constructing the object on
// another system does not fail. The runner and locator are held by reference and must outlive it.
WindowsSystemTrustInstaller::WindowsSystemTrustInstaller(const ExternalProcessRunner& runner,
                                                         const ExecutableLocator& locator,
                                                         OperatingSystemName operatingSystemName)
    : runner_(runner), locator_(locator), operatingSystemName_(std::move(operatingSystemName)) {}

std::string WindowsSystemTrustInstaller::target() const {
    return std::string(TrustTarget::WINDOWS_SYSTEM.id());
}

void WindowsSystemTrustInstaller::requireWindows() const {
    if (!operatingSystemNameContains(operatingSystemName_(), "win")) {
        throw util::StateError("The Windows system trust target is supported only on Windows");
    }
}

std::string WindowsSystemTrustInstaller::certutil() const {
    const std::optional<std::filesystem::path> found = locator_.findWindowsCertutil();
    if (!found) {
        throw util::StateError(
            "Windows certutil.exe was not found. Install the CA manually in the Current User Trusted Root "
            "Certification Authorities store.");
    }
    return found->string();
}

// By its one absolute path: a bare name would be searched for in the working
// directory and along PATH first, where anyone could plant a powershell.exe.
std::string WindowsSystemTrustInstaller::powerShell() const {
    const std::optional<std::filesystem::path> found = locator_.findWindowsPowerShell();
    if (!found) {
        throw util::StateError(
            "Windows PowerShell was not found at " +
            (ExecutableLocator::windowsSystemDirectory() / "WindowsPowerShell" / "v1.0" / "powershell.exe")
                .string() +
            ". Review the Current User Trusted Root Certification Authorities store manually.");
    }
    return found->string();
}

void WindowsSystemTrustInstaller::install(const TrustCertificate& certificate, const ProfilePath&) const {
    requireWindows();
    // certutil() runs while the vector is built, so a missing tool raises StateError before any
    // process starts. The certificate is handed over as a path, so its source file must still be
    // readable here.
    const std::vector<std::string> arguments{certutil(), "-user", "-addstore",
                                             "-f",       "Root",  certificate.sourcePath().string()};
    runner_.runChange(arguments).requireSuccess(arguments);
}

TrustStorePresence WindowsSystemTrustInstaller::containsMatchingCertificate(
    const TrustCertificate& certificate, const ProfilePath&) const {
    requireWindows();
    // certutil fails for an absent certificate and for a store it cannot read
    // alike, in words of the system's language: its failure is no answer, and
    // the store's own listing, which must succeed, says whether it is there.
    const std::vector<std::string> arguments{certutil(), "-user", "-store", "Root",
                                             certificate.fingerprintSha256()};
    // The exit code is read directly because a failure is an expected outcome here; requireSuccess
    // would turn it into an exception.
    if (runner_.run(arguments).exitCode() == 0) {
        return {true};
    }
    // The profile is ignored by the listing, hence nullopt. A missing PowerShell or a failed
    // listing throws from here, so false is returned only after a listing that succeeded.
    const std::vector<TrustStoreEntry> entries = listCertificates(std::nullopt);
    return {std::any_of(entries.begin(), entries.end(), [&](const TrustStoreEntry& entry) {
        return entry.fingerprintSha256() == certificate.fingerprintSha256();
    })};
}

void WindowsSystemTrustInstaller::uninstall(const TrustCertificate& certificate, const ProfilePath&) const {
    requireWindows();
    // The fingerprint selects the entry, so the certificate's source file is not needed. No
    // presence check comes first.
    const std::vector<std::string> arguments{certutil(), "-user", "-delstore", "Root",
                                             certificate.fingerprintSha256()};
    runner_.runChange(arguments).requireSuccess(arguments);
}

std::vector<TrustStoreEntry> WindowsSystemTrustInstaller::listCertificates(const ProfilePath&) const {
    requireWindows();
    // Without -NoProfile, a profile script could print lines of its own, which the loop below
    // would decode as certificates.
    const std::vector<std::string> arguments{powerShell(), "-NoProfile", "-NonInteractive", "-Command",
                                             listingScript};
    const ExternalProcessRunner::ProcessResult result = runner_.run(arguments);
    // Must come before the parsing: partial output of a failed run would otherwise pass for the
    // whole store.
    result.requireSuccess(arguments);
    std::vector<TrustStoreEntry> entries;
    for (const std::string& line : util::splitLines(result.stdoutText())) {
        if (util::isBlank(line)) {
            continue;
        }
        // Numbered by entries, not lines: a certificate, a blank line and a certificate give
        // certificate-0 and certificate-1.
        const std::string alias = "certificate-" + std::to_string(entries.size());
        entries.push_back(TrustStoreCertificateParser::parseDer(target(), storeName, alias,
                                                                util::decodeBase64(util::trim(line))));
    }
    return entries;
}

}  // namespace keldrow::cli::service::trust
