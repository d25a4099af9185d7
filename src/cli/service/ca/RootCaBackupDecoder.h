#pragma once

#include <filesystem>

#include "cli/service/ca/RootCaBackupPayload.h"
#include "util/FileOperations.h"
#include "util/Secret.h"

namespace keldrow::cli::service::ca {

// Opens an encrypted Root CA backup, armoured or binary, and returns its
// validated payload. The payload is read only after the integrity check of the
// encrypted data has passed: nothing of a message that may have been altered is
// interpreted. It writes nothing.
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
    // wrong passphrase and any other failure, with its cause). A missing OpenPGP
    // library raises failure::CliUserMessageException.
    RootCaBackupPayload decrypt(const std::filesystem::path& backup,
                                const util::SecretString& passphrase) const;

  private:
    const util::FileOperations& files_;
};

}  // namespace keldrow::cli::service::ca
