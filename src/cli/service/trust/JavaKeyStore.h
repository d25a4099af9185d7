#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/Errors.h"
#include "util/Instant.h"
#include "util/Secret.h"

namespace keldrow::cli::service::trust {

// A failure of the key-store machinery: a store that does not open with the
// password, a damaged or foreign file, a store that cannot be written.
class KeyStoreException : public util::StateError {
  public:
    using util::StateError::StateError;
};

// A Java key store held in memory, as read from a `cacerts` file of either type
// a Java runtime uses: JKS (our own codec, with its keyed SHA-1 integrity check)
// or PKCS#12 (through OpenSSL). Entries we do not change are written back as they
// were read: private keys, secret entries and certificates keep their bytes.
class JavaKeyStore {
  public:
    enum class Type { JKS, PKCS12 };

    struct Entry {
        std::string alias;
        // The certificate of a trusted-certificate entry, or the first certificate
        // of a private key's chain; empty for an entry without one.
        std::vector<std::uint8_t> certificateDer;
        bool trustedCertificate = false;
    };

    JavaKeyStore(JavaKeyStore&&) noexcept;
    JavaKeyStore& operator=(JavaKeyStore&&) noexcept;
    ~JavaKeyStore();

    // Reads the store, checking its integrity with the password. Fails with
    // KeyStoreException when the bytes are not a store of that type, are damaged,
    // or the password does not match.
    static JavaKeyStore load(Type type, std::span<const std::uint8_t> bytes,
                             const util::SecretString& password);

    Type type() const;

    // The entries in the order of the file.
    std::vector<Entry> entries() const;

    // Adds a trusted-certificate entry, replacing an entry of the same alias.
    void setCertificateEntry(const std::string& alias, std::span<const std::uint8_t> certificateDer,
                             util::Instant created);

    // Removes the entry of the alias, if there is one.
    void deleteEntry(const std::string& alias);

    // The whole store, in its own type, protected with the password.
    std::vector<std::uint8_t> store(const util::SecretString& password) const;

    class Format;

  private:
    explicit JavaKeyStore(std::unique_ptr<Format> format);

    std::unique_ptr<Format> format_;
};

// One key-store type: the JKS codec and the PKCS#12 one answer this.
class JavaKeyStore::Format {
  public:
    virtual ~Format() = default;
    virtual Type type() const = 0;
    virtual std::vector<Entry> entries() const = 0;
    virtual void setCertificateEntry(const std::string& alias, std::span<const std::uint8_t> certificateDer,
                                     util::Instant created) = 0;
    virtual void deleteEntry(const std::string& alias) = 0;
    virtual std::vector<std::uint8_t> store(const util::SecretString& password) const = 0;
};

}  // namespace keldrow::cli::service::trust
