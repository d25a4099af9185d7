#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cert/x509/AsymmetricKey.h"
#include "cert/x509/Certificate.h"
#include "util/FileOperations.h"
#include "util/RandomSource.h"
#include "util/Secret.h"

namespace keldrow::cli::service::ca {

// CA certificates and CA private keys as PEM text and files, and the one place
// where a CA private key is encrypted for storage or decrypted on reading.
//
// Stored keys are PKCS#8 EncryptedPrivateKeyInfo under the label "ENCRYPTED
// PRIVATE KEY": PBES2 with PBKDF2-HMAC-SHA1 (the default PRF, so not written),
// 2048 iterations, a fresh 20-byte salt, and AES-256-CBC with a fresh 16-byte
// IV. The passphrase enters the key derivation as one byte per UTF-16 code unit,
// its low 8 bits, which for ASCII is the ASCII encoding; reading applies the same
// conversion, and for a passphrase beyond US-ASCII also tries its UTF-8 bytes,
// which is what other tools use.
//
// Only the first PEM block of a key text counts. The forms read are encrypted
// and plain PKCS#8 and the traditional RSA, EC and DSA keys, plain or encrypted
// under a "DEK-Info" header. Nothing here ever asks the terminal for a
// passphrase, and no passphrase or key byte reaches a message.
class CaPemCodec {
  public:
    // Exactly one certificate; ArgumentError "Unable to read certificate PEM".
    static cert::x509::Certificate readCertificate(std::string_view pemText);
    static cert::x509::Certificate readCertificate(const std::string& pemText) {
        return readCertificate(std::string_view(pemText));
    }
    static cert::x509::Certificate readCertificate(const char* pemText) {
        return readCertificate(std::string_view(pemText));
    }
    // One certificate, PEM or DER; ArgumentError "Unable to read certificate: "
    // and the path.
    static cert::x509::Certificate readCertificate(const std::filesystem::path& path);

    // The private key of the first PEM block; an empty passphrase stands for
    // none. ArgumentError "Unable to decrypt private key" when the encryption
    // scheme or cipher cannot be used, else "Unable to read private key" (wrong
    // passphrase, missing passphrase, unsupported block, damaged content), the
    // specific failure as the cause.
    static cert::x509::AsymmetricKey readPrivateKey(std::string_view pemText,
                                                    const util::SecretString& passphrase);
    static cert::x509::AsymmetricKey readPrivateKey(const std::string& pemText,
                                                    const util::SecretString& passphrase) {
        return readPrivateKey(std::string_view(pemText), passphrase);
    }
    static cert::x509::AsymmetricKey readPrivateKey(const char* pemText,
                                                    const util::SecretString& passphrase) {
        return readPrivateKey(std::string_view(pemText), passphrase);
    }
    // The same from a regular file of at most `maximumKeyFileSize` bytes, read
    // whole; ArgumentError "Unable to read private key: " and the path, the
    // failure of the text form (or of the file) as the cause.
    static cert::x509::AsymmetricKey readPrivateKey(
        const std::filesystem::path& path, const util::SecretString& passphrase,
        const util::FileOperations& files = util::FileOperations::posix());

    // StateError "Unable to write certificate to " and the path.
    static void writeCertificate(const cert::x509::Certificate& certificate,
                                 const std::filesystem::path& path);

    // The stored encrypted form as PEM text with the platform's line ends.
    // ArgumentError "Passphrase is required for encrypted private key storage"
    // for an empty passphrase; StateError "Unable to encrypt private key".
    static std::string encryptedPrivateKeyPem(
        const cert::x509::AsymmetricKey& privateKey, const util::SecretString& passphrase,
        const util::RandomSource& random = util::RandomSource::system());

    // Writes the encrypted form to the path, creating missing parent directories
    // and replacing an existing file whole (temporary sibling and atomic move).
    // The file is owner-only from its first byte; the directories keep the
    // default permissions the rest of the local CA store has. An empty
    // passphrase raises ArgumentError "Passphrase is required for encrypted
    // private key storage" before anything is created; other failures raise
    // StateError "Unable to write encrypted private key to " and the path.
    static void writeEncryptedPrivateKey(const cert::x509::AsymmetricKey& privateKey,
                                         const util::SecretString& passphrase,
                                         const std::filesystem::path& path,
                                         const util::RandomSource& random = util::RandomSource::system(),
                                         const util::FileOperations& files = util::FileOperations::posix());

    // Whether the private key belongs to the certificate's public key: false
    // when the key is not of the family and size of the certificate's algorithm,
    // else the outcome of signing a fixed text with the key and verifying it with
    // the certificate. StateError "Unable to compare private key and
    // certificate" for a certificate outside the four algorithms, an empty key or
    // certificate, or an OpenSSL failure.
    static bool privateKeyMatchesCertificate(const cert::x509::AsymmetricKey& privateKey,
                                             const cert::x509::Certificate& certificate);

    // The subject in RFC 2253 form.
    static std::string subjectDn(const cert::x509::Certificate& certificate);

    // Far beyond any key file of the supported algorithms.
    static constexpr std::size_t maximumKeyFileSize = 1024 * 1024;
    static constexpr int keyDerivationIterations = 2048;
    static constexpr std::size_t saltLength = 20;
    static constexpr std::size_t ivLength = 16;
};

}  // namespace keldrow::cli::service::ca
