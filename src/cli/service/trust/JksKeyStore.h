#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli/service/trust/JavaKeyStore.h"

namespace keldrow::cli::service::trust {

// The JKS file format: a big-endian stream of entries after the magic number
// FEEDFEED and a version (1 or 2), closed by a SHA-1 digest over the password's
// UTF-16 code units, the text "Mighty Aphrodite" and every byte before it.
// Each entry is kept as the bytes it was read as, so what we do not change is
// written back untouched; new entries are written in version 2.
class JksKeyStore final : public JavaKeyStore::Format {
  public:
    static JksKeyStore load(std::span<const std::uint8_t> bytes, const util::SecretString& password);

    JavaKeyStore::Type type() const override { return JavaKeyStore::Type::JKS; }
    std::vector<JavaKeyStore::Entry> entries() const override;
    void setCertificateEntry(const std::string& alias, std::span<const std::uint8_t> certificateDer,
                             util::Instant created) override;
    void deleteEntry(const std::string& alias) override;
    std::vector<std::uint8_t> store(const util::SecretString& password) const override;

    // The keyed integrity digest of the bytes.
    static std::vector<std::uint8_t> integrityDigest(std::span<const std::uint8_t> bytes,
                                                     const util::SecretString& password);

  private:
    struct StoredEntry {
        JavaKeyStore::Entry entry;
        std::vector<std::uint8_t> encoded;  // tag, alias, time and body as in the file
    };

    JksKeyStore() = default;

    std::uint32_t version_ = 2;
    std::vector<StoredEntry> entries_;
};

}  // namespace keldrow::cli::service::trust
