/*
 * Reads and writes CA certificates and private keys as PEM, and tests whether a key and a
 * certificate belong together. Reading a key picks the decoder by the PEM label: encrypted PKCS#8,
 * plain PKCS#8, or a traditional RSA, EC or DSA form. Encryption that cannot be used here travels
 * as DecryptorUnavailable, so that readPrivateKey can tell it from a wrong passphrase. Keys are
 * written as PBES2 with PBKDF2 and AES-256-CBC, using the passphrase bytes that reading tries
 * first. The original failure is kept as the cause of each wrapped one.
 */
#include "cli/service/ca/CaPemCodec.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "cert/api/contract/CertificateKeyAlgorithmStrategies.h"
#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateText.h"
#include "cert/x509/PemBlock.h"
#include "cert/x509/PemCodec.h"
#include "util/AtomicFileWriter.h"
#include "util/Errors.h"
#include "util/OpenSsl.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

using cert::x509::AsymmetricKey;
using cert::x509::Certificate;

using Pkcs8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, util::OpenSslDeleter<PKCS8_PRIV_KEY_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, util::OpenSslDeleter<X509_SIG_free>>;
using X509AlgorPtr = std::unique_ptr<X509_ALGOR, util::OpenSslDeleter<X509_ALGOR_free>>;
using Pbe2ParamPtr = std::unique_ptr<PBE2PARAM, util::OpenSslDeleter<PBE2PARAM_free>>;
using Pbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, util::OpenSslDeleter<PBKDF2PARAM_free>>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, util::OpenSslDeleter<EVP_CIPHER_free>>;

// The text the key-pair test signs; any fixed text does.
constexpr std::string_view keyPairProbe = "keldrow key pair check";

// A byte buffer that is wiped when it goes, for decrypted key material and
// passphrase bytes.
class WipedBytes {
  public:
    WipedBytes() = default;
    // Takes its own string and wipes that one; a caller that passes a copy still has to look after
    // the original.
    explicit WipedBytes(std::string bytes) : bytes_(std::move(bytes)) {}
    // Each buffer has one owner. Deleting the copy operations also leaves the class without move
    // operations, which is why lists of it hold unique_ptr.
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    // Reaches just the buffer held at the end. A string that grew on the way has left its earlier
    // memory behind, so reserve the room before filling it with secrets.
    ~WipedBytes() { util::wipe(bytes_); }

    std::string& bytes() { return bytes_; }
    const std::string& bytes() const { return bytes_; }
    const char* data() const { return bytes_.data(); }
    // OpenSSL takes passphrase lengths as int, hence the narrowing.
    int size() const { return static_cast<int>(bytes_.size()); }
    unsigned char* udata() { return reinterpret_cast<unsigned char*>(bytes_.data()); }

  private:
    std::string bytes_;
};

// One byte per UTF-16 code unit of the passphrase, its low 8 bits.
void lowBytesOfUtf16(const std::string& utf8, WipedBytes& out) {
    // The UTF-8 length is an upper bound: a two-byte character gives one byte and a four-byte
    // character gives two. The string therefore does not grow and leave an unwiped part of the
    // passphrase in freed memory.
    out.bytes().reserve(utf8.size());
    std::size_t offset = 0;
    while (offset < utf8.size()) {
        const char32_t c = util::nextCodePoint(utf8, offset);
        // Characters beyond U+FFFF are two code units in UTF-16 and so give two bytes: U+1F600 is
        // D83D DE00 and becomes 3D 00.
        if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            out.bytes().push_back(static_cast<char>((0xD800 + (v >> 10)) & 0xFF));
            out.bytes().push_back(static_cast<char>((0xDC00 + (v & 0x3FF)) & 0xFF));
        } else {
            // For example "é" (U+00E9) becomes the single byte E9, where UTF-8 has C3 A9.
            out.bytes().push_back(static_cast<char>(c & 0xFF));
        }
    }
}

bool isAscii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// A failure to set up the decryption of a key: the scheme, key derivation or
// cipher it names is not one this program can use.
class DecryptorUnavailable : public util::StateError {
  public:
    using util::StateError::StateError;
};

int nidOf(const ASN1_OBJECT* object) {
    return object != nullptr ? OBJ_obj2nid(object) : NID_undef;
}

// Refuses, before any decryption, a scheme that cannot be decrypted here, so
// that a wrong passphrase and an unusable file give different answers.
void requireUsableScheme(const X509_ALGOR* scheme) {
    // Schemes other than PBES2 need only be known to OpenSSL's table. A known one can still fail
    // later if its cipher is not available, which queueShowsUnusableScheme then detects.
    const int schemeNid = nidOf(scheme->algorithm);
    if (schemeNid != NID_pbes2) {
        if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, schemeNid, nullptr, nullptr, nullptr) != 1) {
            throw DecryptorUnavailable("The key is encrypted with an unsupported scheme.");
        }
        return;
    }
    // The unpacking gives null when the parameter is missing or is not a valid sequence, so
    // damaged parameters are reported as such and not as a wrong passphrase.
    const Pbe2ParamPtr parameters(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter)));
    if (!parameters || parameters->keyfunc == nullptr || parameters->encryption == nullptr) {
        throw DecryptorUnavailable("The PBES2 parameters of the key are damaged.");
    }
    const int cipherNid = nidOf(parameters->encryption->algorithm);
    // Fetching asks whether a loaded provider really offers the cipher; knowing its identifier
    // would not show that. An identifier unknown to OpenSSL skips the fetch and ends in the same
    // error.
    const EvpCipherPtr cipher(
        cipherNid == NID_undef ? nullptr : EVP_CIPHER_fetch(nullptr, OBJ_nid2sn(cipherNid), nullptr));
    if (!cipher) {
        throw DecryptorUnavailable("The key is encrypted with an unsupported cipher.");
    }
    const int kdfNid = nidOf(parameters->keyfunc->algorithm);
    if (kdfNid == NID_id_pbkdf2) {
        const Pbkdf2ParamPtr kdf(static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), parameters->keyfunc->parameter)));
        if (!kdf) {
            throw DecryptorUnavailable("The PBKDF2 parameters of the key are damaged.");
        }
        // PKCS#5 leaves the PRF out when it is HMAC-SHA1, so a missing element means that default
        // and not damage. The keys written by encryptedPrivateKeyPem have this form.
        const int prfNid = kdf->prf != nullptr ? nidOf(kdf->prf->algorithm) : NID_hmacWithSHA1;
        if (EVP_PBE_find(EVP_PBE_TYPE_PRF, prfNid, nullptr, nullptr, nullptr) != 1) {
            throw DecryptorUnavailable("The key derivation of the key uses an unsupported PRF.");
        }
    } else if (kdfNid != NID_id_scrypt) {
        // PBKDF2 and scrypt are the two derivations let through. The parameters of scrypt are not
        // examined here but left to the decryption itself.
        throw DecryptorUnavailable("The key is encrypted with an unsupported key derivation.");
    }
}

// Whether the failure OpenSSL just reported lies in setting up the decryption
// rather than in the passphrase or the content.
bool queueShowsUnusableScheme() {
    // Goes through the whole queue, since the telling error may lie behind more general ones. The
    // queue is empty afterwards whatever the answer, so its details cannot be reported later.
    unsigned long error = 0;
    while ((error = ERR_get_error()) != 0) {
        const int reason = ERR_GET_REASON(error);
        // Reason numbers are unique only within one OpenSSL library, so the EVP reasons count only
        // for errors raised by EVP. ERR_R_UNSUPPORTED is common to all libraries and needs no such
        // test.
        if (reason == ERR_R_UNSUPPORTED ||
            (ERR_GET_LIB(error) == ERR_LIB_EVP &&
             (reason == EVP_R_UNSUPPORTED_CIPHER || reason == EVP_R_UNKNOWN_PBE_ALGORITHM ||
              reason == EVP_R_UNSUPPORTED_PRF || reason == EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION ||
              reason == EVP_R_UNSUPPORTED_KEYLENGTH || reason == EVP_R_CIPHER_PARAMETER_ERROR))) {
            util::clearOpenSslErrors();
            return true;
        }
    }
    return false;
}

// The caller keeps and frees the key information; the new key belongs to the returned object.
AsymmetricKey keyFromPkcs8(const PKCS8_PRIV_KEY_INFO* info) {
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    if (key == nullptr) {
        throw util::OpenSslError("The private key information cannot be converted to a key");
    }
    return AsymmetricKey::adopt(key);
}

AsymmetricKey plainPkcs8(const std::string& der) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* next = start;
    const Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &next, static_cast<long>(der.size())));
    // Parsing moves `next` past what was read. If 121 bytes were used out of 122, the difference
    // shows a stray byte at the end, and the key is refused.
    if (!info || static_cast<std::size_t>(next - start) != der.size()) {
        throw util::OpenSslError("The PKCS#8 private key is damaged");
    }
    return keyFromPkcs8(info.get());
}

// The passphrase byte forms to try, the stored form first.
std::vector<std::unique_ptr<WipedBytes>> passphraseForms(const util::SecretString& passphrase) {
    std::vector<std::unique_ptr<WipedBytes>> forms;
    forms.push_back(std::make_unique<WipedBytes>());
    lowBytesOfUtf16(passphrase.reveal(), *forms.back());
    // For ASCII both forms are the same bytes, so a second try would only repeat the slow key
    // derivation. For "ä" they differ: E4 in the first form, C3 A4 in the UTF-8 one, which keys
    // encrypted by other tools may need.
    if (!isAscii(passphrase.reveal())) {
        forms.push_back(std::make_unique<WipedBytes>(passphrase.reveal()));
    }
    return forms;
}

// The checks run from cheap to costly: structure, then passphrase, then scheme, then decryption. A
// damaged file is thus reported as damaged even when no passphrase was given.
AsymmetricKey encryptedPkcs8(const std::string& der, const util::SecretString& passphrase) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* next = start;
    const X509SigPtr encrypted(d2i_X509_SIG(nullptr, &next, static_cast<long>(der.size())));
    if (!encrypted || static_cast<std::size_t>(next - start) != der.size()) {
        throw util::OpenSslError("The encrypted PKCS#8 private key is damaged");
    }
    if (passphrase.empty()) {
        throw util::ArgumentError("Passphrase is required for encrypted private key");
    }
    const X509_ALGOR* scheme = nullptr;
    // The scheme is borrowed from `encrypted`, must not be freed here and is valid only as long as
    // that object.
    X509_SIG_get0(encrypted.get(), &scheme, nullptr);
    requireUsableScheme(scheme);
    for (const auto& form : passphraseForms(passphrase)) {
        // Cleared before each try, so that queueShowsUnusableScheme judges the errors of this
        // attempt alone.
        util::clearOpenSslErrors();
        const Pkcs8InfoPtr info(
            PKCS8_decrypt_ex(encrypted.get(), form->data(), form->size(), nullptr, nullptr));
        // The call decrypts and also parses the result, so a wrong passphrase that happens to give
        // valid padding will normally still fail on the structure.
        if (info) {
            return keyFromPkcs8(info.get());
        }
        // A scheme that cannot be set up fails for each passphrase form alike, so trying the next
        // one would only hide the real reason.
        if (queueShowsUnusableScheme()) {
            throw DecryptorUnavailable("The encryption of the key cannot be set up.");
        }
    }
    util::clearOpenSslErrors();
    throw util::StateError("The passphrase does not open the private key, or the key is damaged.");
}

struct TraditionalForm {
    std::string_view label;
    int type;
};

// The traditional encodings are read by the type named in the PEM label, so each label is tied to
// the OpenSSL key type that traditionalKey must ask for.
constexpr std::array<TraditionalForm, 3> traditionalForms = {{
    {"RSA PRIVATE KEY", EVP_PKEY_RSA},
    {"EC PRIVATE KEY", EVP_PKEY_EC},
    {"DSA PRIVATE KEY", EVP_PKEY_DSA},
}};

AsymmetricKey traditionalKey(int type, const std::string& der) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* next = start;
    EVP_PKEY* key = d2i_PrivateKey_ex(type, nullptr, &next, static_cast<long>(der.size()), nullptr, nullptr);
    // The key is adopted before the length check, so it is freed when trailing bytes make the
    // function throw.
    AsymmetricKey owned = AsymmetricKey::adopt(key);
    if (owned.empty() || static_cast<std::size_t>(next - start) != der.size()) {
        throw util::OpenSslError("The traditional private key is damaged");
    }
    return owned;
}

// Called by PEM_do_header to get the passphrase. The bytes are copied without a terminating NUL,
// since the returned length says how many count.
int passphraseCallback(char* buffer, int size, int /*writing*/, void* user) {
    const auto* form = static_cast<const WipedBytes*>(user);
    // A passphrase longer than OpenSSL's buffer is refused with -1; cutting it short would derive
    // a different key and look like a wrong passphrase.
    if (form->size() > size) {
        return -1;
    }
    std::memcpy(buffer, form->data(), static_cast<std::size_t>(form->size()));
    return form->size();
}

AsymmetricKey traditional(int type, const cert::x509::PemBlock& block, const util::SecretString& passphrase) {
    // Traditional keys announce encryption in PEM headers outside the Base64 content, so it is the
    // header text that is searched, and both parts must be there.
    const bool encrypted = block.headers.find("Proc-Type:") != std::string::npos &&
                           block.headers.find("4,ENCRYPTED") != std::string::npos;
    // Without encryption the passphrase is not looked at, even if one was given.
    if (!encrypted) {
        return traditionalKey(type, block.content.reveal());
    }
    if (passphrase.empty()) {
        throw util::ArgumentError("Passphrase is required for encrypted private key");
    }
    EVP_CIPHER_INFO cipher{};
    // PEM_get_EVP_CIPHER_INFO writes into the header text it parses.
    std::string headers = block.headers;
    util::clearOpenSslErrors();
    if (PEM_get_EVP_CIPHER_INFO(headers.data(), &cipher) != 1 || cipher.cipher == nullptr) {
        util::clearOpenSslErrors();
        throw DecryptorUnavailable("The DEK-Info header names no usable cipher.");
    }
    for (const auto& form : passphraseForms(passphrase)) {
        // PEM_do_header decrypts in place and spoils the buffer when the passphrase is wrong, so
        // each form starts from a fresh copy of the encrypted content.
        WipedBytes der(block.content.reveal());
        long length = der.size();
        util::clearOpenSslErrors();
        if (PEM_do_header(&cipher, der.udata(), &length, passphraseCallback, form.get()) == 1) {
            // The length comes back without the padding: 1200 encrypted bytes with 8 of padding
            // leave 1192. Without the cut, traditionalKey would see trailing bytes and refuse a
            // good key.
            der.bytes().resize(static_cast<std::size_t>(length));
            try {
                return traditionalKey(type, der.bytes());
            } catch (const util::StateError&) {
                // A wrong passphrase can pass the padding check; try the next form.
            }
        }
    }
    util::clearOpenSslErrors();
    throw util::StateError("The passphrase does not open the private key, or the key is damaged.");
}

AsymmetricKey parsePrivateKey(std::string_view pemText, const util::SecretString& passphrase) {
    const std::optional<cert::x509::PemBlock> block = cert::x509::PemBlock::first(pemText);
    if (!block) {
        throw util::ArgumentError("Unsupported private key format");
    }
    if (block->label == "ENCRYPTED PRIVATE KEY") {
        return encryptedPkcs8(block->content.reveal(), passphrase);
    }
    if (block->label == "PRIVATE KEY") {
        return plainPkcs8(block->content.reveal());
    }
    // The label must match exactly; a block of another kind, such as a certificate, falls through
    // to the error below.
    for (const TraditionalForm& form : traditionalForms) {
        if (block->label == form.label) {
            return traditional(form.type, *block, passphrase);
        }
    }
    throw util::ArgumentError("Unsupported private key format");
}

std::string derOf(const X509_SIG* encrypted) {
    // With a null pointer OpenSSL allocates the output itself, so `owned` has to free it with
    // OpenSSL's own function. The bytes are already encrypted, and the plain string returned needs
    // no wiping.
    unsigned char* der = nullptr;
    const int length = i2d_X509_SIG(encrypted, &der);
    const util::OpenSslBuffer<unsigned char> owned(der);
    if (length <= 0) {
        throw util::OpenSslError("Unable to encode the encrypted private key");
    }
    return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
}

}  // namespace

Certificate CaPemCodec::readCertificate(std::string_view pemText) {
    try {
        return cert::x509::CertificateCodec::read(pemText);
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Unable to read certificate PEM", std::current_exception());
    }
}

Certificate CaPemCodec::readCertificate(const std::filesystem::path& path) {
    try {
        return cert::x509::CertificateCodec::read(path);
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Unable to read certificate: " + path.string(),
                                        std::current_exception());
    }
}

AsymmetricKey CaPemCodec::readPrivateKey(std::string_view pemText, const util::SecretString& passphrase) {
    try {
        // DecryptorUnavailable is itself a std::exception, so its handler must stay ahead of the
        // general one, or unusable encryption would be reported like any other failure to read.
        return parsePrivateKey(pemText, passphrase);
    } catch (const DecryptorUnavailable&) {
        throw util::CausedArgumentError("Unable to decrypt private key", std::current_exception());
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Unable to read private key", std::current_exception());
    }
}

AsymmetricKey CaPemCodec::readPrivateKey(const std::filesystem::path& path,
                                         const util::SecretString& passphrase,
                                         const util::FileOperations& files) {
    try {
        // The file's text goes straight into a SecretString because it may hold an unencrypted
        // key. The size limit is passed to the read, so a wrong path to a huge file is not meant
        // to fill memory.
        const util::SecretString text(files.readRegularFile(path, maximumKeyFileSize));
        // This call has already wrapped its failure. The caller sees the message with the path and
        // finds "Unable to decrypt private key" or "Unable to read private key" in the cause, with
        // the specific reason below that.
        return readPrivateKey(std::string_view(text.reveal()), passphrase);
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Unable to read private key: " + path.string(),
                                        std::current_exception());
    }
}

void CaPemCodec::writeCertificate(const Certificate& certificate, const std::filesystem::path& path) {
    try {
        cert::x509::CertificateCodec::writePem(certificate, path);
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to write certificate to " + path.string(),
                                     std::current_exception());
    }
}

std::string CaPemCodec::encryptedPrivateKeyPem(const AsymmetricKey& privateKey,
                                               const util::SecretString& passphrase,
                                               const util::RandomSource& random) {
    // Checked outside the try block, so an empty passphrase stays an ArgumentError. A key without
    // its private half is found inside it and arrives as the cause of a StateError.
    if (passphrase.empty()) {
        throw util::ArgumentError("Passphrase is required for encrypted private key storage");
    }
    try {
        if (!privateKey.hasPrivateKey()) {
            throw util::ArgumentError("The key has no private half to store.");
        }
        util::clearOpenSslErrors();
        const Pkcs8InfoPtr info(EVP_PKEY2PKCS8(privateKey.get()));
        if (!info) {
            throw util::OpenSslError("Unable to encode the private key as PKCS#8");
        }
        // New salt and IV on each call make the same key and passphrase give a different PEM each
        // time. Both come from `random`, salt first, so with a fixed source the order of the two
        // fills affects the output.
        std::array<std::uint8_t, saltLength> salt{};
        std::array<std::uint8_t, ivLength> iv{};
        random.fill(salt);
        random.fill(iv);
        // PKCS5_pbe2_set_iv_ex leaves out the PRF element for HMAC-SHA1 and the
        // key length for a fixed-size cipher, as the stored form wants.
        X509AlgorPtr scheme(PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), keyDerivationIterations, salt.data(),
                                                 static_cast<int>(salt.size()), iv.data(), NID_hmacWithSHA1,
                                                 nullptr));
        if (!scheme) {
            throw util::OpenSslError("Unable to set up PBES2");
        }
        WipedBytes passphraseBytes;
        // Uses the form that passphraseForms puts first, so a key written here opens on the first
        // try. Changing one side alone would lock users out of stored keys with non-ASCII
        // passphrases.
        lowBytesOfUtf16(passphrase.reveal(), passphraseBytes);
        const X509SigPtr encrypted(PKCS8_set0_pbe_ex(passphraseBytes.data(), passphraseBytes.size(),
                                                     info.get(), scheme.get(), nullptr, nullptr));
        // The scheme changes owner only when the call succeeds. On failure `scheme` still holds it
        // and frees it; after success it must be released, or it would be freed twice.
        if (!encrypted) {
            throw util::OpenSslError("Unable to encrypt the private key");
        }
        scheme.release();  // now owned by `encrypted`
        return cert::x509::PemCodec::toPem("ENCRYPTED PRIVATE KEY", derOf(encrypted.get()));
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to encrypt private key", std::current_exception());
    }
}

void CaPemCodec::writeEncryptedPrivateKey(const AsymmetricKey& privateKey,
                                          const util::SecretString& passphrase,
                                          const std::filesystem::path& path, const util::RandomSource& random,
                                          const util::FileOperations& files) {
    // Repeats the check of encryptedPrivateKeyPem ahead of the try block; from inside, the same
    // ArgumentError would reach the caller wrapped as a failed write.
    if (passphrase.empty()) {
        throw util::ArgumentError("Passphrase is required for encrypted private key storage");
    }
    try {
        // The PEM is complete before the file is touched, so a failed encryption leaves an
        // existing key file as it was.
        const std::string pem = encryptedPrivateKeyPem(privateKey, passphrase, random);
        // Encrypted or not, the key is nobody else's to copy and attack offline.
        util::AtomicFileWriter(files).writeOwnerOnlyWithDefaultDirectory(path, pem);
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to write encrypted private key to " + path.string(),
                                     std::current_exception());
    }
}

// Decides in two steps: the algorithm's strategy looks at the private key, then a probe signed
// with it is verified with the certificate's public key. False means that the two do not belong
// together; being unable to find out raises a StateError.
bool CaPemCodec::privateKeyMatchesCertificate(const AsymmetricKey& privateKey,
                                              const Certificate& certificate) {
    try {
        if (certificate.empty()) {
            throw util::NullArgumentError("certificate");
        }
        if (privateKey.empty()) {
            throw util::NullArgumentError("private key");
        }
        const AsymmetricKey publicKey = certificate.publicKey();
        // Through PKCS#8 and back, so that the key is judged in its standard form.
        util::clearOpenSslErrors();
        const Pkcs8InfoPtr info(EVP_PKEY2PKCS8(privateKey.get()));
        if (!info) {
            throw util::OpenSslError("Unable to encode the private key as PKCS#8");
        }
        const AsymmetricKey normalized = keyFromPkcs8(info.get());
        const auto& strategy =
            cert::api::contract::CertificateKeyAlgorithmStrategies::forPublicKey(publicKey);
        // A key the strategy rejects is an ordinary "no", so it returns false here before any
        // signature is attempted.
        if (!strategy.matchesPrivateKey(normalized)) {
            return false;
        }
        const std::string digest(strategy.signatureDigest());
        const auto* probe = reinterpret_cast<const unsigned char*>(keyPairProbe.data());
        const util::EvpMdCtxPtr signer(EVP_MD_CTX_new());
        std::size_t length = 0;
        // The first EVP_DigestSign gets no buffer and only reports the greatest length a signature
        // can have.
        if (!signer ||
            EVP_DigestSignInit_ex(signer.get(), nullptr, digest.c_str(), nullptr, nullptr, normalized.get(),
                                  nullptr) != 1 ||
            EVP_DigestSign(signer.get(), nullptr, &length, probe, keyPairProbe.size()) != 1) {
            throw util::OpenSslError("Unable to sign with the private key");
        }
        std::vector<unsigned char> signature(length);
        // The second call sets `length` to the real size, which can be smaller: an ECDSA signature
        // on P-256 takes up to 72 bytes but is often 70 or 71. The verification therefore uses
        // `length`, not the size of the vector.
        if (EVP_DigestSign(signer.get(), signature.data(), &length, probe, keyPairProbe.size()) != 1) {
            throw util::OpenSslError("Unable to sign with the private key");
        }
        const util::EvpMdCtxPtr verifier(EVP_MD_CTX_new());
        if (!verifier || EVP_DigestVerifyInit_ex(verifier.get(), nullptr, digest.c_str(), nullptr, nullptr,
                                                 publicKey.get(), nullptr) != 1) {
            throw util::OpenSslError("Unable to verify with the certificate's public key");
        }
        // Gives 1 for a valid signature, 0 for a wrong one and a negative number for other errors;
        // anything but 1 counts as no match.
        const int verified =
            EVP_DigestVerify(verifier.get(), signature.data(), length, probe, keyPairProbe.size());
        // A failed verification leaves errors in the queue although it is a normal answer here, so
        // they are removed before returning.
        util::clearOpenSslErrors();
        return verified == 1;
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to compare private key and certificate",
                                     std::current_exception());
    }
}

std::string CaPemCodec::subjectDn(const Certificate& certificate) {
    return cert::x509::CertificateText::subjectDn(certificate);
}

}  // namespace keldrow::cli::service::ca
