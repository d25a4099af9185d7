#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/root/RootCaSetupResponse.h"
#include "cert/api/contract/scope/PkiScope.h"
#include "util/Clock.h"
#include "util/Secret.h"

namespace keldrow::cli::service::ca {

// Seals the server's one-time Root setup answer in a password-encrypted,
// ASCII-armoured OpenPGP message: one symmetric session-key packet (AES-256,
// iterated and salted SHA-1 S2K, 65,536 octets, no encrypted session key), the
// integrity-protected data in 4096-byte chunks, ZLIB, and a binary literal
// packet "keldrow-application-ca-backup.json" holding the payload's compact JSON.
// It touches no file and keeps nothing between calls.
class RootCaBackupEncoder {
  public:
    static constexpr std::string_view literalFileName = "keldrow-application-ca-backup.json";

    explicit RootCaBackupEncoder(const util::Clock& clock) : clock_(clock) {}

    // The complete armoured message. An absent answer or an empty passphrase, a
    // blank origin, a missing Root key and a scope that differs from the
    // answer's fail with ArgumentError (a bad origin with the origin
    // normaliser's own error); anything after those checks fails with
    // StateError "Unable to encrypt Root CA backup" and its cause. A missing
    // OpenPGP library raises failure::CliUserMessageException.
    std::string encrypt(const std::optional<cert::api::contract::root::RootCaSetupResponse>& setupResponse,
                        const cert::api::contract::scope::PkiScope& scope, std::string_view origin,
                        const util::SecretString& passphrase) const;

  private:
    const util::Clock& clock_;
};

}  // namespace keldrow::cli::service::ca
