#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/Uuid.h"

namespace keldrow::cert::api::identity {

// The product identity that marks the CA certificates this program issues: one
// fixed UUID and the OID formed from it under the arc 2.25 (the UUID read as an
// unsigned 128-bit big-endian number, in decimal).
class KeldrowCertificateIdentity {
  public:
    // The product identity UUID. It is also the built-in value of the
    // configuration key below, and the only value that key may hold.
    static constexpr std::string_view productUuidText = "73a58a12-18b9-4525-89c1-8f7756666f0e";
    static constexpr std::string_view configurationKey = "keldrow.certificate.identity.uuid";

    // The identity of the configured UUID text, which must be the product
    // identity UUID in canonical form (surrounding characters up to U+0020 are
    // cut). Fails with ArgumentError.
    static KeldrowCertificateIdentity fromConfiguredUuid(std::optional<std::string_view> configured);

    // The product identity, built from the fixed UUID.
    static const KeldrowCertificateIdentity& product();

    // "2.25." and the UUID as an unsigned decimal number.
    static std::string oidFor(const util::Uuid& uuid);

    // The 16 bytes in the order of the hexadecimal digits of the canonical text.
    static std::array<std::uint8_t, 16> uuidBytes(const util::Uuid& uuid);

    const util::Uuid& uuid() const { return uuid_; }
    const std::string& oid() const { return oid_; }

    bool operator==(const KeldrowCertificateIdentity&) const = default;

  private:
    explicit KeldrowCertificateIdentity(const util::Uuid& uuid) : uuid_(uuid), oid_(oidFor(uuid)) {}

    util::Uuid uuid_;
    std::string oid_;
};

}  // namespace keldrow::cert::api::identity
