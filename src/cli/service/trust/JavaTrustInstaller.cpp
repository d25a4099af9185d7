#include "cli/service/trust/JavaTrustInstaller.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "cert/x509/CertificateCodec.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/trust/TrustCommandText.h"
#include "cli/service/trust/TrustStoreCertificateParser.h"
#include "util/AtomicFileWriter.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

namespace {

constexpr std::string_view storeHint =
    "Check JAVA_HOME, the cacerts password, and file permissions, then run the command again.";
constexpr std::string_view stagingPrefix = ".keldrow-cacerts-";
constexpr std::string_view stagingSuffix = ".tmp";
constexpr std::string_view javaHomeHint =
    "Set JAVA_HOME to a valid JDK installation and run the command again.";

[[noreturn]] void fail(std::string_view message, std::string_view hint, std::exception_ptr cause = nullptr) {
    throw failure::CliUserMessageException(std::string(message), failure::CliFailureReason::CONFIGURATION,
                                           std::string(hint), cause);
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string keyEntriesRemark(const std::vector<std::string>& aliases) {
    std::string names;
    for (const std::string& alias : aliases) {
        names += (names.empty() ? "\"" : ", \"") + alias + "\"";
    }
    return (aliases.size() == 1 ? "Key entry " + names + " holds" : "Key entries " + names + " hold") +
           " the same certificate, and keldrow leaves key entries as they are; delete " +
           (aliases.size() == 1 ? "it" : "them") +
           " with keytool if this Java runtime should no longer hold the CA.";
}

// The file a store path stands for: the store itself, or the file its
// symbolic links end at.
std::filesystem::path storeFile(const std::filesystem::path& cacerts) {
    std::error_code error;
    if (std::filesystem::is_symlink(cacerts, error))
        return std::filesystem::canonical(cacerts);
    return cacerts;
}

}  // namespace

JavaTrustInstaller::JavaTrustInstaller(JavaHomeSource javaHome, PasswordReader passwordReader,
                                       const util::FileOperations& files, const util::Clock& clock)
    : javaHome_(std::move(javaHome)),
      passwordReader_(std::move(passwordReader)),
      files_(files),
      clock_(clock) {}

std::string JavaTrustInstaller::alias(const TrustCertificate& certificate) {
    return "keldrow-" + certificate.fingerprintSha256();
}

// Every working operation: the password first, then the store, then the
// operation's own steps; a key-store or file failure that is not already one
// the user can act on becomes the operation's message. The password is wiped
// when it goes out of scope, whatever happened. A change reads, changes and
// writes the store under its update lock, taken once the password is typed, so
// that no run waits on another's prompt and no parallel change is lost.
template <class Work>
auto JavaTrustInstaller::guarded(std::string_view failureMessage, Access access, Work&& work) const {
    const util::SecretString password = readPassword();
    try {
        JavaTrustStore located = locateStore();
        std::optional<util::FileLock> lock;
        if (access == Access::UPDATE) {
            // The file that is rewritten, resolved once, so that the lock, the
            // read and the write meet at one file whatever a link points at
            // meanwhile.
            located.cacerts = storeFile(located.cacerts);
            lock.emplace(lockForUpdate(located));
        }
        LoadedJavaTrustStore loaded = loadStore(located, password);
        return work(loaded, password);
    } catch (const failure::CliUserMessageException&) {
        throw;
    } catch (const KeyStoreException&) {
        fail(failureMessage, storeHint, std::current_exception());
    } catch (const std::filesystem::filesystem_error&) {
        fail(failureMessage, storeHint, std::current_exception());
    } catch (const std::system_error&) {
        fail(failureMessage, storeHint, std::current_exception());
    }
}

TrustStorePresence JavaTrustInstaller::containsMatchingCertificate(const TrustCertificate& certificate,
                                                                   const ProfilePath&) const {
    return guarded("Unable to read Java cacerts. Check the JDK location and password, then try again.",
                   Access::READ, [&](const LoadedJavaTrustStore& store, const util::SecretString&) {
                       const MatchingAliases matches =
                           matchingAliases(store, certificate.fingerprintSha256());
                       TrustStorePresence presence{!matches.trusted.empty()};
                       if (!matches.keys.empty()) {
                           presence.remark = keyEntriesRemark(matches.keys);
                       }
                       return presence;
                   });
}

std::vector<TrustStoreEntry> JavaTrustInstaller::listCertificates(const ProfilePath&) const {
    return guarded(
        "Unable to read Java cacerts. Check the JDK location and password, then try again.", Access::READ,
        [&](const LoadedJavaTrustStore& store, const util::SecretString&) { return entries(store); });
}

void JavaTrustInstaller::install(const TrustCertificate& certificate, const ProfilePath&) const {
    guarded(
        "Unable to install the certificate in Java cacerts. Check the JDK location, password, and file "
        "permissions, then try again.",
        Access::UPDATE, [&](LoadedJavaTrustStore& store, const util::SecretString& password) {
            const std::string_view der = certificate.certificate().der();
            store.keyStore.setCertificateEntry(
                alias(certificate), {reinterpret_cast<const std::uint8_t*>(der.data()), der.size()},
                clock_.now());
            changeStore(store, password, certificate, true, [&] { saveStore(store, password); });
        });
}

void JavaTrustInstaller::uninstall(const TrustCertificate& certificate, const ProfilePath&) const {
    guarded(
        "Unable to remove the certificate from Java cacerts. Check the JDK location, password, and file "
        "permissions, then try again.",
        Access::UPDATE, [&](LoadedJavaTrustStore& store, const util::SecretString& password) {
            const auto aliases = matchingAliases(store, certificate.fingerprintSha256()).trusted;
            if (aliases.empty())
                return;
            for (const auto& alias : aliases)
                store.keyStore.deleteEntry(alias);
            changeStore(store, password, certificate, false, [&] { saveStore(store, password); });
        });
}

util::SecretString JavaTrustInstaller::readPassword() const {
    util::SecretString password = passwordReader_(prompt);
    if (password.empty()) {
        fail(
            "The Java cacerts password is required. Enter the password for the selected JDK trust store and "
            "try "
            "again.",
            "Enter the password for the cacerts trust store and run the command again.");
    }
    return password;
}

std::filesystem::path JavaTrustInstaller::resolveJavaHome(const std::optional<std::string>& value) const {
    if (!value || util::isBlank(*value)) {
        fail(
            "JAVA_HOME is not set. Set JAVA_HOME to the JDK whose cacerts trust store you want to use, then "
            "try "
            "again.",
            javaHomeHint);
    }
    std::filesystem::path home;
    try {
        if (value->find('\0') != std::string::npos) {
            throw std::filesystem::filesystem_error("path contains a NUL character",
                                                    std::make_error_code(std::errc::invalid_argument));
        }
        home = std::filesystem::absolute(*value).lexically_normal();
    } catch (const std::filesystem::filesystem_error&) {
        fail(
            "JAVA_HOME does not contain a valid filesystem path. Set JAVA_HOME to a valid JDK location, then "
            "try "
            "again.",
            javaHomeHint, std::current_exception());
    }
    if (!std::filesystem::is_directory(files_.status(home))) {
        fail(
            "JAVA_HOME does not point to a valid JDK directory. Set JAVA_HOME to a valid JDK location, then "
            "try "
            "again.",
            javaHomeHint);
    }
    return home;
}

JavaTrustInstaller::JavaTrustStore JavaTrustInstaller::locateStore() const {
    const std::filesystem::path home = resolveJavaHome(javaHome_());
    for (const char* location : {"lib/security/cacerts", "jre/lib/security/cacerts"}) {
        const std::filesystem::path candidate = home / location;
        if (std::filesystem::is_regular_file(files_.status(candidate)))
            return {candidate};
    }
    fail(
        "The Java cacerts trust store was not found below JAVA_HOME. Set JAVA_HOME to a Java installation "
        "containing lib/security/cacerts, then try again.",
        javaHomeHint);
}

// Every path to one store (a link to the system-wide one, JAVA_HOME through a
// link) meets at the directory of the file that is rewritten, which is locked
// itself: the run may read it without being allowed to add a lock file there,
// and leaves nothing in a runtime's directory.
// Every keldrow change of the store stages under this lock, so a staging copy
// found once it is held is what a killed run left: a whole copy of the store,
// swept before the change.
util::FileLock JavaTrustInstaller::lockForUpdate(const JavaTrustStore& store) const {
    util::FileLock lock = files_.lockDirectoryExclusive(store.cacerts.parent_path());
    util::AtomicFileWriter(files_).sweepTemporaries(store.cacerts.parent_path(), stagingPrefix, stagingSuffix);
    return lock;
}

// The write of the store and the check after it are one step for an
// interrupt: an interrupt that came in acts once the change is over, saying
// what the store holds and the command that undoes it. The store is read back
// with the same password for the check.
template <class Change>
void JavaTrustInstaller::changeStore(const LoadedJavaTrustStore& store, const util::SecretString& password,
                                     const TrustCertificate& certificate, bool installing,
                                     Change&& change) const {
    changes_.change(change, [&] {
        const auto command = [&](std::string_view verb) {
            return trustCommandText(verb, TrustTarget::JAVA, std::nullopt, certificate.sourcePath(),
                                    certificate);
        };
        const std::string cacerts = "the Java cacerts " + store.cacerts.string();
        try {
            const bool held =
                !matchingAliases(loadStore({store.cacerts}, password), certificate.fingerprintSha256())
                     .trusted.empty();
            if (installing && held) {
                return "The CA was installed in java before the interrupt took effect: " + cacerts +
                       " holds it under the alias " + alias(certificate) + ". To take it out again: " +
                       command("remove");
            }
            if (!installing && !held) {
                return "The CA was removed from java before the interrupt took effect: " + cacerts +
                       " no longer holds it. To put it back: " + command("install");
            }
            return std::string();
        } catch (const std::exception&) {
            return "The change of " + cacerts + " may have been made; see what it holds with " +
                   command("verify");
        }
    });
}

JavaTrustInstaller::LoadedJavaTrustStore JavaTrustInstaller::loadStore(
    const JavaTrustStore& store, const util::SecretString& password) const {
    std::exception_ptr last;
    for (const auto type : {JavaKeyStore::Type::JKS, JavaKeyStore::Type::PKCS12}) {
        try {
            const std::vector<std::uint8_t> bytes = bytesOf(files_.readFile(store.cacerts));
            return {JavaKeyStore::load(type, bytes, password), store.cacerts};
        } catch (const KeyStoreException&) {
            last = std::current_exception();
        } catch (const std::filesystem::filesystem_error&) {
            last = std::current_exception();
        }
    }
    fail(
        "Unable to open Java cacerts. Check that JAVA_HOME points to the correct JDK and that the password "
        "is "
        "correct, then try again.",
        storeHint, last);
}

std::vector<TrustStoreEntry> JavaTrustInstaller::entries(const LoadedJavaTrustStore& store) const {
    std::vector<TrustStoreEntry> out;
    for (const auto& entry : store.keyStore.entries()) {
        if (entry.certificateDer.empty())
            continue;
        out.push_back(TrustStoreCertificateParser::parseDer(
            target(), store.cacerts.string(), entry.alias,
            std::string_view(reinterpret_cast<const char*>(entry.certificateDer.data()),
                             entry.certificateDer.size())));
    }
    return out;
}

JavaTrustInstaller::MatchingAliases JavaTrustInstaller::matchingAliases(const LoadedJavaTrustStore& store,
                                                                        std::string_view fingerprint) const {
    const std::string wanted = util::toLowerCase(fingerprint);
    MatchingAliases matches;
    for (const auto& entry : store.keyStore.entries()) {
        if (entry.certificateDer.empty())
            continue;
        const std::string_view der(reinterpret_cast<const char*>(entry.certificateDer.data()),
                                   entry.certificateDer.size());
        if (cert::x509::CertificateCodec::fingerprintSha256(der) == wanted)
            (entry.trustedCertificate ? matches.trusted : matches.keys).push_back(entry.alias);
    }
    return matches;
}

void JavaTrustInstaller::saveStore(const LoadedJavaTrustStore& store,
                                   const util::SecretString& password) const {
    const std::filesystem::path& target = store.cacerts;
    const std::vector<std::uint8_t> bytes = store.keyStore.store(password);
    const auto previous = files_.status(target).permissions();
    const util::FileOwner owner = files_.owner(target);
    // An exclusive, owner-only file of a name no other file has, in the store's own
    // directory so that the move stays on one file system.
    const std::filesystem::path temporary =
        files_.writeTemporary(target.parent_path(), stagingPrefix, stagingSuffix,
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    try {
        // Every user's Java runtime reads the system-wide store, and a store of a
        // user's own that root rewrites must stay that user's: keep its owner,
        // group and mode. The owner goes first, since a change of owner may
        // clear mode bits.
        files_.setOwnerIfPermitted(temporary, owner);
        files_.setPermissions(temporary, previous);
        try {
            files_.moveAtomically(temporary, target);
        } catch (const std::filesystem::filesystem_error&) {
            files_.moveReplacing(temporary, target);
        }
    } catch (...) {
        try {
            files_.remove(temporary);
        } catch (const std::filesystem::filesystem_error&) {
        }
        throw;
    }
}

}  // namespace keldrow::cli::service::trust
