#include "cli/service/trust/JavaTrustInstaller.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "cli/failure/CliUserMessageException.h"
#include "cli/service/trust/TrustStoreCertificateParser.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

namespace {

constexpr std::string_view storeHint =
    "Check JAVA_HOME, the cacerts password, and file permissions, then run the command again.";
constexpr std::string_view javaHomeHint =
    "Set JAVA_HOME to a valid JDK installation and run the command again.";

[[noreturn]] void fail(std::string_view message, std::string_view hint, std::exception_ptr cause = nullptr) {
    throw failure::CliUserMessageException(std::string(message), failure::CliFailureReason::CONFIGURATION,
                                           std::string(hint), cause);
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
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
// when it goes out of scope, whatever happened.
template <class Work>
auto JavaTrustInstaller::guarded(std::string_view failureMessage, Work&& work) const {
    const util::SecretString password = readPassword();
    try {
        const JavaTrustStore located = locateStore();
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

bool JavaTrustInstaller::containsMatchingCertificate(const TrustCertificate& certificate,
                                                     const ProfilePath&) const {
    return guarded("Unable to read Java cacerts. Check the JDK location and password, then try again.",
                   [&](const LoadedJavaTrustStore& store, const util::SecretString&) {
                       return !matchingAliases(store, certificate.fingerprintSha256()).empty();
                   });
}

std::vector<TrustStoreEntry> JavaTrustInstaller::listCertificates(const ProfilePath&) const {
    return guarded(
        "Unable to read Java cacerts. Check the JDK location and password, then try again.",
        [&](const LoadedJavaTrustStore& store, const util::SecretString&) { return entries(store); });
}

void JavaTrustInstaller::install(const TrustCertificate& certificate, const ProfilePath&) const {
    guarded(
        "Unable to install the certificate in Java cacerts. Check the JDK location, password, and file "
        "permissions, then try again.",
        [&](LoadedJavaTrustStore& store, const util::SecretString& password) {
            const std::string_view der = certificate.certificate().der();
            store.keyStore.setCertificateEntry(
                alias(certificate), {reinterpret_cast<const std::uint8_t*>(der.data()), der.size()},
                clock_.now());
            saveStore(store, password);
        });
}

void JavaTrustInstaller::uninstall(const TrustCertificate& certificate, const ProfilePath&) const {
    guarded(
        "Unable to remove the certificate from Java cacerts. Check the JDK location, password, and file "
        "permissions, then try again.",
        [&](LoadedJavaTrustStore& store, const util::SecretString& password) {
            const auto aliases = matchingAliases(store, certificate.fingerprintSha256());
            if (aliases.empty())
                return;
            for (const auto& alias : aliases)
                store.keyStore.deleteEntry(alias);
            saveStore(store, password);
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

std::vector<std::string> JavaTrustInstaller::matchingAliases(const LoadedJavaTrustStore& store,
                                                             std::string_view fingerprint) const {
    const std::string wanted = util::toLowerCase(fingerprint);
    std::vector<std::string> aliases;
    for (const auto& entry : entries(store)) {
        if (util::toLowerCase(entry.fingerprintSha256()) == wanted)
            aliases.push_back(entry.alias());
    }
    return aliases;
}

void JavaTrustInstaller::saveStore(const LoadedJavaTrustStore& store,
                                   const util::SecretString& password) const {
    const std::filesystem::path target = storeFile(store.cacerts);
    const std::vector<std::uint8_t> bytes = store.keyStore.store(password);
    const auto previous = files_.status(target).permissions();
    // An exclusive, owner-only file of a name no other file has, in the store's own
    // directory so that the move stays on one file system.
    const std::filesystem::path temporary =
        files_.writeTemporary(target.parent_path(), ".keldrow-cacerts-", ".tmp",
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    try {
        // Every user's Java runtime reads the system-wide store: keep its mode.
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
