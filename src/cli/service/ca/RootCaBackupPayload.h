#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/scope/PkiScope.h"
#include "util/Record.h"
#include "util/Secret.h"

namespace keldrow::cli::service::ca {

// The plain content of the encrypted Root CA backup: the server's one-time Root
// key with the certificates and facts needed to sign with it later. Built and
// read without checks; `validate` does the checking. Its text form masks the key,
// and nothing logs or prints a payload.
struct RootCaBackupPayload {
    static constexpr std::string_view formatName = "KELDROW_APPLICATION_CA_BACKUP";

    std::optional<std::string> format;
    std::optional<std::string> exportedAt;
    std::optional<std::string> origin;
    std::optional<cert::api::contract::scope::PkiScope> scope;
    std::optional<std::string> rootCertificatePem;
    std::optional<std::string> intermediateCertificatePem;
    std::optional<util::SecretString> rootPrivateKeyPem;
    std::optional<std::string> rootFingerprintSha256;
    std::optional<std::string> intermediateFingerprintSha256;
    std::optional<std::string> rootNotAfter;
    std::optional<std::string> intermediateNotAfter;

    // Fails with ArgumentError at the first broken rule: format, origin (the
    // origin normaliser's own error), scope, root certificate, root key,
    // intermediate certificate, root fingerprint length.
    void validate() const;

    // The compact JSON bytes: the components in order, absent ones as null, no
    // whitespace and no trailing newline. The caller wipes them.
    std::string toJson() const;

    // Reads the JSON text. Properties are matched by name in any order, unknown
    // ones are ignored and missing ones are absent. Malformed JSON, a component
    // of the wrong kind or a scope the scope record refuses fails with
    // JsonFormatError or ArgumentError.
    static RootCaBackupPayload fromJson(std::string_view text);

    bool operator==(const RootCaBackupPayload&) const = default;
};
KELDROW_RECORD(RootCaBackupPayload, format, exportedAt, origin, scope, rootCertificatePem,
               intermediateCertificatePem, rootPrivateKeyPem, rootFingerprintSha256,
               intermediateFingerprintSha256, rootNotAfter, intermediateNotAfter)

}  // namespace keldrow::cli::service::ca
