#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/service/trust/JavaKeyStore.h"
#include "cli/service/trust/PlatformTrustInstaller.h"
#include "cli/service/trust/TrustStoreChanges.h"
#include "util/Clock.h"
#include "util/FileOperations.h"
#include "util/Secret.h"

namespace keldrow::cli::service::trust {

// Shows the prompt and returns what the user typed, without echo.
using PasswordReader = std::function<util::SecretString(std::string_view prompt)>;

// The `cacerts` key store of the Java runtime that JAVA_HOME names. It runs no
// program: it opens the store itself (JKS, else PKCS#12) with the password the
// user types for every operation, changes entries, and writes the store back
// whole through a temporary file in the same directory and one atomic move.
// The rewritten file keeps the mode the store had, and its owner and group
// where the process may set them; a `cacerts` that is a symbolic link (as the
// system-wide store usually is) keeps its link: the file it points to is the
// one rewritten. Only trusted-certificate entries are this installer's to add,
// find and remove: a key entry that holds the same certificate (a key pair
// made for the CA itself) is never deleted. Parallel changes of one store by
// keldrow runs take turns: each reads, changes and writes it under the store's
// update lock.
class JavaTrustInstaller final : public PlatformTrustInstaller {
  public:
    using JavaHomeSource = std::function<std::optional<std::string>()>;

    struct JavaTrustStore {
        std::filesystem::path cacerts;
    };
    struct LoadedJavaTrustStore {
        JavaKeyStore keyStore;
        std::filesystem::path cacerts;
    };
    // The aliases whose certificate has a fingerprint: trusted-certificate
    // entries and key entries apart.
    struct MatchingAliases {
        std::vector<std::string> trusted;
        std::vector<std::string> keys;
    };

    JavaTrustInstaller(JavaHomeSource javaHome, PasswordReader passwordReader,
                       const util::FileOperations& files = util::FileOperations::posix(),
                       const util::Clock& clock = util::Clock::system());

    TrustStorePresence containsMatchingCertificate(const TrustCertificate& certificate,
                                                   const ProfilePath& profile) const override;
    void install(const TrustCertificate& certificate, const ProfilePath& profile) const override;
    std::vector<TrustStoreEntry> listCertificates(const ProfilePath& profile) const override;
    std::string target() const override { return "java"; }
    // The key store takes the checked certificate itself.
    bool installsFromFile() const override { return false; }
    void uninstall(const TrustCertificate& certificate, const ProfilePath& profile) const override;

    static constexpr std::string_view prompt = "Java cacerts password> ";
    static std::string alias(const TrustCertificate& certificate);

  private:
    enum class Access { READ, UPDATE };

    template <class Work>
    auto guarded(std::string_view failureMessage, Access access, Work&& work) const;

    util::SecretString readPassword() const;
    std::filesystem::path resolveJavaHome(const std::optional<std::string>& value) const;
    JavaTrustStore locateStore() const;
    util::FileLock lockForUpdate(const JavaTrustStore& store) const;
    LoadedJavaTrustStore loadStore(const JavaTrustStore& store, const util::SecretString& password) const;
    std::vector<TrustStoreEntry> entries(const LoadedJavaTrustStore& store) const;
    MatchingAliases matchingAliases(const LoadedJavaTrustStore& store, std::string_view fingerprint) const;
    void saveStore(const LoadedJavaTrustStore& store, const util::SecretString& password) const;
    template <class Change>
    void changeStore(const LoadedJavaTrustStore& store, const util::SecretString& password,
                     const TrustCertificate& certificate, bool installing, Change&& change) const;

    JavaHomeSource javaHome_;
    mutable TrustStoreChanges changes_;
    PasswordReader passwordReader_;
    const util::FileOperations& files_;
    const util::Clock& clock_;
};

}  // namespace keldrow::cli::service::trust
