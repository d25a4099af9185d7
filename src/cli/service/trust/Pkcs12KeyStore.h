#pragma once

#include <openssl/pkcs12.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/service/trust/JavaKeyStore.h"
#include "util/OpenSsl.h"

namespace keldrow::cli::service::trust {

// A PKCS#12 key store as a Java runtime keeps it, read and written through
// OpenSSL's bag API. Trusted-certificate entries are certificate bags with a
// friendly name and Java's trusted-key-usage attribute; private keys and secret
// entries are kept as the bags they were read as. On writing, the certificates
// go into one safe (encrypted when they were) and everything else into a plain
// one, under a MAC with the digest and iteration count the file had.
class Pkcs12KeyStore final : public JavaKeyStore::Format {
  public:
    static Pkcs12KeyStore load(std::span<const std::uint8_t> bytes, const util::SecretString& password);

    JavaKeyStore::Type type() const override { return JavaKeyStore::Type::PKCS12; }
    std::vector<JavaKeyStore::Entry> entries() const override;
    void setCertificateEntry(const std::string& alias, std::span<const std::uint8_t> certificateDer,
                             util::Instant created) override;
    void deleteEntry(const std::string& alias) override;
    std::vector<std::uint8_t> store(const util::SecretString& password) const override;

    // The attribute by which a Java runtime knows a trusted certificate.
    static constexpr const char* trustedKeyUsageOid = "2.16.840.1.113894.746875.1.1";

  private:
    using BagPtr = std::unique_ptr<PKCS12_SAFEBAG, util::OpenSslDeleter<PKCS12_SAFEBAG_free>>;

    Pkcs12KeyStore() = default;

    std::vector<BagPtr> bags_;
    bool certificatesEncrypted_ = true;
    bool mac_ = true;
    int macDigest_ = NID_sha256;
    int macIterations_ = 10000;
};

}  // namespace keldrow::cli::service::trust
