/*
 * Changes and reads the running user's login keychain by running the system's security tool and
 * judging its exit status and output. Install, uninstall, list and check each start with
 * prepare(), which tests the system, the tool and the keychain file and yields the path passed on
 * as an argument. Changes go through the runner's runChange, reads through run. Both readers take
 * their PEM text from exported(), so an empty keychain and a failed read are told apart in one
 * place.
 */
#include "cli/service/trust/MacOsKeychainTrustService.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <system_error>

#include "cert/x509/CertificateCodec.h"
#include "cli/service/trust/TrustStoreCertificateParser.h"
#include "cli/service/trust/TrustTarget.h"
#include "util/Errors.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

using cert::x509::CertificateCodec;

std::filesystem::path MacOsKeychainTrustService::userHomeDirectory() {
#ifndef _WIN32
    // The account database is asked first, so a changed HOME does not redirect the lookup; HOME
    // counts when the account has no entry or no directory there.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
#endif
    const char* home = std::getenv("HOME");
    // Building a path from a null pointer is undefined, so an unset HOME becomes an empty path.
    return home == nullptr ? std::filesystem::path() : std::filesystem::path(home);
}

// The runner is held by reference and must outlive this object. The two functions are stored, not
// called here; prepare() calls them afresh for each operation.
MacOsKeychainTrustService::MacOsKeychainTrustService(const ExternalProcessRunner& runner,
                                                     OperatingSystemName operatingSystemName,
                                                     std::filesystem::path tool,
                                                     std::function<std::filesystem::path()> homeDirectory)
    : runner_(runner),
      operatingSystemName_(std::move(operatingSystemName)),
      tool_(std::move(tool)),
      homeDirectory_(std::move(homeDirectory)) {}

std::string MacOsKeychainTrustService::target() const {
    return std::string(TrustTarget::MACOS_KEYCHAIN.id());
}

void MacOsKeychainTrustService::requireMacOsCommand() const {
    // "Mac OS X" is lower-cased to "mac os x" and passes; "Linux" does not. This comes before the
    // tool check, so another system gets this message and not one about a missing file.
    if (!operatingSystemNameContains(operatingSystemName_(), "mac")) {
        throw util::StateError("The macOS Keychain target is supported only on macOS");
    }
#ifndef _WIN32
    if (::access(tool_.c_str(), X_OK) != 0) {
        throw util::StateError("macOS security utility was not found at " + tool_.string());
    }
#endif
}

std::filesystem::path MacOsKeychainTrustService::loginKeychain() const {
    const std::filesystem::path keychain =
        util::absoluteNormalized(homeDirectory_() / "Library" / "Keychains" / "login.keychain-db");
    // The error_code overload does not throw: a failed status query counts as "not a regular file"
    // and ends in the StateError below.
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(keychain, ignored)) {
        throw util::StateError("macOS user login Keychain was not found: " + keychain.string());
    }
    return keychain;
}

std::string MacOsKeychainTrustService::prepare() const {
    requireMacOsCommand();
    return loginKeychain().string();
}

std::vector<std::string> MacOsKeychainTrustService::exportVector(const std::string& keychain) const {
    // -a asks for all matches instead of the first, and without a name filter that means the whole
    // keychain; -p prints PEM, which both readers expect.
    return {tool_.string(), "find-certificate", "-a", "-p", keychain};
}

void MacOsKeychainTrustService::install(const TrustCertificate& certificate, const ProfilePath&) const {
    const std::string keychain = prepare();
    // Without -d the trust setting is made for the user, not in the admin domain. -k names the
    // keychain instead of leaving it to the tool's default.
    const std::vector<std::string> arguments{tool_.string(),
                                             "add-trusted-cert",
                                             "-r",
                                             "trustRoot",
                                             "-p",
                                             "ssl",
                                             "-k",
                                             keychain,
                                             certificate.sourcePath().string()};
    runner_.runChange(arguments).requireSuccess(arguments);
}

void MacOsKeychainTrustService::uninstall(const TrustCertificate& certificate, const ProfilePath&) const {
    const std::string keychain = prepare();
    // -Z selects by hash, so a different certificate with the same name stays. -t also removes the
    // user trust settings that install() made.
    const std::vector<std::string> arguments{
        tool_.string(), "delete-certificate", "-Z", certificate.fingerprintSha256(), "-t", keychain};
    runner_.runChange(arguments).requireSuccess(arguments);
}

// The keychain's certificates as PEM text. The tool fails for a keychain that
// holds none, and says so ("could not be found", status 44): only those words
// mean an empty keychain; any other failure is no answer and fails the run.
std::string MacOsKeychainTrustService::exported(const std::string& keychain) const {
    const std::vector<std::string> arguments = exportVector(keychain);
    const ExternalProcessRunner::ProcessResult result = runner_.run(arguments);
    // Status 44 with other wording goes on to requireSuccess, like any other status.
    if (result.exitCode() == 44 && result.stderrText().find("could not be found") != std::string::npos) {
        return {};
    }
    try {
        result.requireSuccess(arguments);
    } catch (const util::StateError&) {
        // Adds the keychain's path to the message and keeps the runner's error as the cause.
        throw util::CausedStateError("Unable to read the macOS Keychain " + keychain + " with security",
                                     std::current_exception());
    }
    return result.stdoutText();
}

std::vector<TrustStoreEntry> MacOsKeychainTrustService::listCertificates(const ProfilePath&) const {
    const std::string keychain = prepare();
    return TrustStoreCertificateParser::parsePem(target(), keychain, "certificate", exported(keychain));
}

TrustStorePresence MacOsKeychainTrustService::containsMatchingCertificate(const TrustCertificate& certificate,
                                                                          const ProfilePath&) const {
    const std::string keychain = prepare();
    const std::string pem = exported(keychain);
    // An empty keychain is a plain "no", answered before the codec is asked to read text that
    // holds no certificate.
    if (util::isBlank(pem)) {
        return {false};
    }
    try {
        for (const cert::x509::Certificate& found :
             CertificateCodec::readAll(util::toUsAscii(pem), std::string_view(sourceLabel))) {
            // Fingerprints are compared as strings, so both sides must use the same case and
            // separators.
            if (CertificateCodec::fingerprintSha256(found) == certificate.fingerprintSha256()) {
                return {true};
            }
        }
        return {false};
    } catch (const std::exception&) {
        // A decoding failure must not pass for "not present", so it becomes an error instead of
        // false.
        throw util::CausedStateError("Unable to read the certificate returned by macOS Keychain",
                                     std::current_exception());
    }
}

}  // namespace keldrow::cli::service::trust
