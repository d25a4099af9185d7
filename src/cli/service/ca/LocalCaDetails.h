#pragma once

#include <optional>
#include <string>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/model/ca/LocalCaProvenance.h"

namespace keldrow::cli::service::ca {

// What `describe` reports about one stored root CA. It holds no key material and
// no passphrase.
struct LocalCaDetails {
    std::optional<std::string> id;
    std::optional<std::string> name;
    cert::api::contract::scope::PkiScope scope;
    std::optional<std::string> storedAlgorithm;
    std::optional<std::string> certificatePath;
    std::optional<std::string> privateKeyPath;
    // RFC 2253.
    std::string subjectDn;
    std::string issuerDn;
    // Lower-case hex of the shortest two's-complement encoding ("00" leads a
    // serial whose top bit is set).
    std::string serialHex;
    // As the catalog holds it, not recomputed.
    std::optional<std::string> fingerprintSha256;
    // ISO-8601 instants in UTC to the second.
    std::string notBeforeUtc;
    std::string notAfterUtc;
    // "EC" or "RSA".
    std::string certPublicKeyAlgorithm;
    // "SHA256withECDSA", "SHA384withECDSA", "SHA256withRSA", ...
    std::string certSignatureAlgorithm;
    bool privateKeyPresent = false;
    bool keyMatchChecked = false;
    // False whenever the key was not checked.
    bool privateKeyMatchesCertificate = false;
    // The verifier's scheme ("pbkdf2-sha256"), or "<none>".
    std::string passphraseVerifierFormat;
    model::ca::LocalCaProvenance provenance = model::ca::LocalCaProvenance::LOCAL_CREATED;

    bool operator==(const LocalCaDetails&) const = default;
};

}  // namespace keldrow::cli::service::ca
