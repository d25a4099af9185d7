#pragma once

#include <filesystem>

#include "cli/service/ca/RootCaBackupPayload.h"
#include "util/FileOperations.h"
#include "util/Secret.h"

namespace keldrow::cli::service::ca {

// Opens an encrypted Root CA backup, armoured or binary, and returns its
// validated payload. The payload is read only after the integrity check of the
// encrypted data has passed: nothing of a message that may have been altered is
// interpreted. The decrypted content is held to `maximumPayloadSize`, however
// far its compression would expand it. It writes nothing.
class RootCaBackupDecoder {
  public:
    explicit RootCaBackupDecoder(const util::FileOperations& files) : files_(files) {}

    // Every refusal is an ArgumentError: "Encrypted Root CA backup is not
    // readable", "Root CA backup passphrase is required", "Root CA backup is not
    // an encrypted OpenPGP message", "Root CA backup does not contain a
    // password-encrypted message", "Root CA backup contains multiple
    // password-encrypted messages", "Root CA backup integrity verification
    // failed", "Root CA backup payload is not OpenPGP literal data", the
    // payload's validation messages, or "Unable to decrypt Root CA backup" (a
    // wrong passphrase, a payload beyond the limit and any other failure, with
    // its cause). A missing OpenPGP library raises
    // failure::CliUserMessageException.
    RootCaBackupPayload decrypt(const std::filesystem::path& backup,
                                const util::SecretString& passphrase) const;

    // A payload is a few kilobytes of certificates and one key.
    static constexpr std::size_t maximumPayloadSize = 1024 * 1024;

  private:
    const util::FileOperations& files_;
};

}  // namespace keldrow::cli::service::ca
