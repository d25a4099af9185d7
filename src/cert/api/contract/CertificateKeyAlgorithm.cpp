/*
 * Converts key algorithms between enum value, code and constant name through one table indexed by
 * ordinal. Codes are parsed leniently by fromCode, names exactly by valueOf. The JSON codec goes
 * through names, so what write produces is what read accepts.
 */
#include "cert/api/contract/CertificateKeyAlgorithm.h"

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cert::api::contract {

namespace {

struct Entry {
    std::string_view name;
    std::string_view code;
};

// The row order must be that of the Value enum, since name() and code() look up by ordinal:
// RSA_3072 is 2 and reads the third row.
constexpr std::array<Entry, 4> entries = {{
    {"ECDSA_P256", "ecdsa-p256"},
    {"ECDSA_P384", "ecdsa-p384"},
    {"RSA_3072", "rsa-3072"},
    {"RSA_4096", "rsa-4096"},
}};

}  // namespace

const std::array<CertificateKeyAlgorithm, 4>& CertificateKeyAlgorithm::values() {
    static const std::array<CertificateKeyAlgorithm, 4> all = {ECDSA_P256, ECDSA_P384, RSA_3072, RSA_4096};
    return all;
}

CertificateKeyAlgorithm CertificateKeyAlgorithm::fromCode(std::optional<std::string_view> code) {
    if (!code || util::isBlank(*code)) {
        throw util::ArgumentError("key algorithm is required");
    }
    // " ECDSA-P256 " becomes "ecdsa-p256" and matches; the constant name "ECDSA_P256" does not,
    // because its underscore stays.
    const std::string normal = util::toLowerCase(util::trim(*code));
    for (const CertificateKeyAlgorithm algorithm : values()) {
        if (algorithm.code() == normal) {
            return algorithm;
        }
    }
    throw util::ArgumentError("Unsupported certificate key algorithm: " + std::string(*code));
}

CertificateKeyAlgorithm CertificateKeyAlgorithm::valueOf(std::string_view name) {
    for (const CertificateKeyAlgorithm algorithm : values()) {
        if (algorithm.name() == name) {
            return algorithm;
        }
    }
    throw util::ArgumentError("No enum constant CertificateKeyAlgorithm." + std::string(name));
}

std::string_view CertificateKeyAlgorithm::name() const {
    // at() checks the index, so a value cast from outside the enum throws std::out_of_range and
    // does not read past the table.
    return entries.at(ordinal()).name;
}

std::string_view CertificateKeyAlgorithm::code() const {
    return entries.at(ordinal()).code;
}

std::ostream& operator<<(std::ostream& out, CertificateKeyAlgorithm algorithm) {
    return out << algorithm.name();
}

}  // namespace keldrow::cert::api::contract

keldrow::cert::api::contract::CertificateKeyAlgorithm
keldrow::util::JsonCodec<keldrow::cert::api::contract::CertificateKeyAlgorithm>::read(const Json& json) {
    if (!json.is_string()) {
        throw JsonFormatError("Invalid JSON at $: expected a key algorithm name");
    }
    try {
        // Takes the exact constant name: "RSA_3072" is read, the code "rsa-3072" is refused. The
        // ArgumentError is turned into JsonFormatError so that a wrong name fails like a wrong
        // JSON type.
        return cert::api::contract::CertificateKeyAlgorithm::valueOf(json.get<std::string>());
    } catch (const ArgumentError&) {
        throw JsonFormatError("Invalid JSON at $: unknown key algorithm " + json.get<std::string>());
    }
}

keldrow::util::Json keldrow::util::JsonCodec<keldrow::cert::api::contract::CertificateKeyAlgorithm>::write(
    cert::api::contract::CertificateKeyAlgorithm algorithm) {
    return Json(std::string(algorithm.name()));
}
