/*
 * Puts one key-store interface over two file types. Loading picks the codec that parses the bytes,
 * and from then on each call goes through the held format object, so callers never branch on the
 * type again. A moved-from store holds no format and may only be assigned to or destroyed.
 */
#include "cli/service/trust/JavaKeyStore.h"

#include "cli/service/trust/JksKeyStore.h"
#include "cli/service/trust/Pkcs12KeyStore.h"

namespace keldrow::cli::service::trust {

JavaKeyStore::JavaKeyStore(std::unique_ptr<Format> format) : format_(std::move(format)) {}
JavaKeyStore::JavaKeyStore(JavaKeyStore&&) noexcept = default;
JavaKeyStore& JavaKeyStore::operator=(JavaKeyStore&&) noexcept = default;
// Defaulted here, where Format is a complete type, because the unique_ptr must be able to delete
// it.
JavaKeyStore::~JavaKeyStore() = default;

JavaKeyStore JavaKeyStore::load(Type type, std::span<const std::uint8_t> bytes,
                                const util::SecretString& password) {
    // The chosen codec's load throws on bytes it rejects, so no wrapper exists around a half-read
    // store.
    if (type == Type::JKS)
        return JavaKeyStore(std::make_unique<JksKeyStore>(JksKeyStore::load(bytes, password)));
    return JavaKeyStore(std::make_unique<Pkcs12KeyStore>(Pkcs12KeyStore::load(bytes, password)));
}

JavaKeyStore::Type JavaKeyStore::type() const {
    return format_->type();
}
std::vector<JavaKeyStore::Entry> JavaKeyStore::entries() const {
    return format_->entries();
}
void JavaKeyStore::setCertificateEntry(const std::string& alias, std::span<const std::uint8_t> certificateDer,
                                       util::Instant created) {
    format_->setCertificateEntry(alias, certificateDer, created);
}
void JavaKeyStore::deleteEntry(const std::string& alias) {
    format_->deleteEntry(alias);
}
std::vector<std::uint8_t> JavaKeyStore::store(const util::SecretString& password) const {
    return format_->store(password);
}

}  // namespace keldrow::cli::service::trust
