#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "util/Record.h"

namespace keldrow::cert::api::contract {

// The four key algorithms of CA and leaf certificates. The lower-case code
// ("ecdsa-p256") is what users type and requests carry; the text and JSON forms
// are the constant name.
class CertificateKeyAlgorithm {
  public:
    enum Value { ECDSA_P256, ECDSA_P384, RSA_3072, RSA_4096 };

    // Implicit, so that CertificateKeyAlgorithm::RSA_3072 is an algorithm wherever
    // one is expected.
    constexpr CertificateKeyAlgorithm(Value value) : value_(value) {}

    // All algorithms in declaration order.
    static const std::array<CertificateKeyAlgorithm, 4>& values();

    // The algorithm of a code, trimmed and lower-cased first; no aliases, no
    // default. Fails with ArgumentError "key algorithm is required" or
    // "Unsupported certificate key algorithm: " and the text as given.
    static CertificateKeyAlgorithm fromCode(std::optional<std::string_view> code);

    // The algorithm by its exact constant name; fails with ArgumentError.
    static CertificateKeyAlgorithm valueOf(std::string_view name);

    constexpr Value value() const { return value_; }
    constexpr std::size_t ordinal() const { return static_cast<std::size_t>(value_); }
    std::string_view name() const;
    std::string_view code() const;

    std::string toString() const { return std::string(name()); }

    friend constexpr bool operator==(CertificateKeyAlgorithm, CertificateKeyAlgorithm) = default;

  private:
    Value value_;
};

std::ostream& operator<<(std::ostream& out, CertificateKeyAlgorithm algorithm);

}  // namespace keldrow::cert::api::contract

template <>
struct keldrow::util::JsonCodec<keldrow::cert::api::contract::CertificateKeyAlgorithm> {
    static keldrow::cert::api::contract::CertificateKeyAlgorithm read(const Json& json);
    static Json write(keldrow::cert::api::contract::CertificateKeyAlgorithm algorithm);
};

template <>
struct std::hash<keldrow::cert::api::contract::CertificateKeyAlgorithm> {
    std::size_t operator()(keldrow::cert::api::contract::CertificateKeyAlgorithm algorithm) const noexcept {
        return algorithm.ordinal();
    }
};
