/*
 * Creates, imports, describes, lists and clears local root CAs on top of interchangeable storages.
 * The request's implementation id picks the storage, and operations on a single CA first normalize
 * its name, so that lookups and writes use the same spelling. Creating and importing share one
 * course: check name and passphrase, refuse a taken name, obtain a certificate with its key,
 * encode a passphrase verifier, and store everything in one call. Nothing is handed to the storage
 * for writing until the earlier checks have passed. Describing combines the stored record with
 * fields read from the certificate itself.
 */
#include "cli/service/ca/LocalCaService.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cert/api/contract/CertificateKeyAlgorithm.h"
#include "cert/api/contract/CertificateKeyAlgorithmStrategies.h"
#include "cert/x509/CertificateFields.h"
#include "cert/x509/CertificateText.h"
#include "cli/service/ca/CaCertificateGenerator.h"
#include "cli/service/ca/CaPemCodec.h"
#include "cli/service/ca/LocalCaNameRule.h"
#include "cli/service/ca/LocalCaPaths.h"
#include "cli/service/ca/PassphraseVerifier.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/OpenSsl.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

using cert::api::contract::CertificateKeyAlgorithm;
using cert::api::contract::CertificateKeyAlgorithmStrategies;
using model::ca::LocalCaProvenance;
using model::ca::LocalCaRecord;

constexpr std::string_view category = "keldrow.cli.service.ca.LocalCaService";

// The length is counted in UTF-16 code units, so a character beyond U+FFFF counts as two. An empty
// passphrase fails by the same comparison.
void requirePassphrase(const util::SecretString& passphrase) {
    if (util::utf16Length(passphrase.reveal()) < LocalCaService::minimumPassphraseLength) {
        throw util::ArgumentError("Passphrase is required and must be at least 8 characters");
    }
}

// The signature algorithm as "<digest>with<key type>" ("SHA256withRSA").
std::string signatureAlgorithmName(const cert::x509::Certificate& certificate) {
    const int signature = X509_get_signature_nid(certificate.x509());
    int digest = NID_undef;
    int keyType = NID_undef;
    // OpenSSL splits a combined signature id into digest and key type: ecdsa-with-SHA256 gives
    // SHA256 and the EC key id, hence "SHA256withECDSA". Schemes without a separate digest, such
    // as Ed25519, leave it undefined and fall through to OpenSSL's long name.
    if (OBJ_find_sigid_algs(signature, &digest, &keyType) == 1 && digest != NID_undef) {
        std::string key = keyType == NID_X9_62_id_ecPublicKey ? "ECDSA"
                          : keyType == NID_rsaEncryption      ? "RSA"
                          : keyType == NID_dsa                ? "DSA"
                                                              : OBJ_nid2sn(keyType);
        return std::string(OBJ_nid2sn(digest)) + "with" + key;
    }
    const char* name = OBJ_nid2ln(signature);
    return name != nullptr ? name : "";
}

}  // namespace

// The vector holds references and owns no storage, so the storages must outlive this service.
LocalCaService::LocalCaService(std::vector<std::reference_wrapper<const LocalCaStorage>> storages,
                               const CaCertificateGenerator& generator, const PassphraseVerifier& verifier,
                               const util::Clock& clock)
    : storages_(std::move(storages)), generator_(generator), verifier_(verifier), clock_(clock) {}

// Ids are compared exactly and the first match in the order given to the constructor wins. The
// returned reference points at the caller's storage object, not at a copy.
const LocalCaStorage& LocalCaService::resolveStorage(const CaStorageRequest& request) const {
    for (const auto& storage : storages_) {
        if (storage.get().implementationId() == request.storageImplementation()) {
            return storage.get();
        }
    }
    throw util::ArgumentError("Unsupported CA storage implementation: " + request.storageImplementation());
}

// Expects the normalized name. Creating and importing call it before they generate a key or read
// the source files, so a duplicate costs none of that work.
void LocalCaService::refuseTakenName(const LocalCaStorage& storage, const std::string& name,
                                     const CaStorageRequest& request) const {
    if (storage.findByName(name, request)) {
        throw util::StateError("A local CA with this name already exists: " + name);
    }
}

LocalCaRecord LocalCaService::create(const CreateLocalCaCommand& command) const {
    const std::string name = LocalCaNameRule::requireName(command.name);
    requirePassphrase(command.passphrase);
    // Only an absent or blank code selects ECDSA P-256; other text goes to the code lookup and is
    // not replaced by the default.
    const CertificateKeyAlgorithm algorithm =
        !command.algorithm || util::isBlank(*command.algorithm)
            ? CertificateKeyAlgorithm(CertificateKeyAlgorithm::ECDSA_P256)
            : CertificateKeyAlgorithm::fromCode(*command.algorithm);
    const CaStorageRequest& request = command.storageRequest;
    const LocalCaStorage& storage = resolveStorage(request);
    refuseTakenName(storage, name, request);
    const util::Instant now = clock_.now();
    // The validity starts a minute early, so a machine whose clock runs slightly behind does not
    // find the new root not yet valid. Created at 12:00:00, it is valid from 11:59:00.
    const util::Instant notBefore = now.plusSeconds(-60);
    const util::Instant notAfter = CaCertificateGenerator::plusCalendarYears(clock_.now(), validityYears);
    const auto generated = generator_.generateRoot(name, algorithm, notBefore, notAfter);
    const std::string verifier = verifier_.encode(command.passphrase);
    // The storage receives the true creation moment, not the start of validity set back above. The
    // provenance is what tells a created CA from an imported one in the record.
    LocalCaRecord record =
        storage.store(name, algorithm.code(), generated.certificate, generated.keyPair, command.passphrase,
                      now, verifier, LocalCaProvenance::LOCAL_CREATED, request);
    // Logged only once the storage has returned without an exception. The passphrase and the
    // verifier must stay out of this line.
    util::logger(category)->info("local CA created: name={} storageImplementation={} algorithm={}", name,
                                 request.storageImplementation(), algorithm.code());
    return record;
}

// The import takes the certificate and key from the caller's files instead of the generator. One
// passphrase serves throughout: it goes to the reading of the source key, to the verifier and to
// the storage, so the command has no way to give the stored key a different one.
LocalCaRecord LocalCaService::importFromFiles(const ImportLocalCaCommand& command) const {
    const std::string name = LocalCaNameRule::requireName(command.name);
    requirePassphrase(command.passphrase);
    const CaStorageRequest& request = command.storageRequest;
    const LocalCaStorage& storage = resolveStorage(request);
    refuseTakenName(storage, name, request);
    // Relative paths are resolved against the working directory, and the log line below reports
    // the resulting absolute path.
    const std::filesystem::path certificatePath =
        std::filesystem::absolute(std::filesystem::path(command.rootCertificatePath.value_or("")));
    const std::filesystem::path keyPath =
        std::filesystem::absolute(std::filesystem::path(command.rootPrivateKeyPath.value_or("")));
    const cert::x509::Certificate certificate = CaPemCodec::readCertificate(certificatePath);
    const cert::x509::AsymmetricKey privateKey = CaPemCodec::readPrivateKey(keyPath, command.passphrase);
    validateImportedRoot(certificate);
    // The validation above looks at the certificate alone, so the pairing with the key has to be
    // tested separately. Without this a root could be stored whose key cannot sign for it.
    if (!CaPemCodec::privateKeyMatchesCertificate(privateKey, certificate)) {
        throw util::ArgumentError("Provided private key does not match the provided root certificate");
    }
    const util::Instant now = clock_.now();
    // The command carries no algorithm for an import; the code is derived from the certificate's
    // public key.
    const std::string algorithm(
        CertificateKeyAlgorithmStrategies::forPublicKey(certificate.publicKey()).algorithm().code());
    const std::string verifier = verifier_.encode(command.passphrase);
    LocalCaRecord record = storage.store(name, algorithm, certificate, privateKey, command.passphrase, now,
                                         verifier, LocalCaProvenance::LOCAL_IMPORTED, request);
    util::logger(category)->info("local CA imported: name={} sourceCert={} storageImplementation={}", name,
                                 certificatePath.string(), request.storageImplementation());
    return record;
}

// Checks in order the validity period, the signature under the certificate's own key, the CA flag
// and the right to sign certificates. Failures of the first two are wrapped in one general
// argument error with the specific reason as its cause; the last two have messages of their own.
void LocalCaService::validateImportedRoot(const cert::x509::Certificate& certificate) const {
    X509* x509 = certificate.x509();
    try {
        const util::Instant notBefore = cert::x509::CertificateFields::notBefore(certificate);
        const util::Instant notAfter = cert::x509::CertificateFields::notAfter(certificate);
        const util::Instant now = clock_.now();
        // Both ends are inclusive: a certificate is accepted at exactly its first and its last
        // moment.
        if (now < notBefore) {
            throw util::StateError("The certificate is not yet valid.");
        }
        if (now > notAfter) {
            throw util::StateError("The certificate has expired.");
        }
        const cert::x509::AsymmetricKey publicKey = certificate.publicKey();
        // X509_verify returns 1 only for a good signature, 0 for a bad one and a negative value
        // for an error, hence the comparison with 1 rather than a truth test.
        if (publicKey.empty() || X509_verify(x509, publicKey.get()) != 1) {
            throw util::OpenSslError("The certificate's signature does not verify with its own public key");
        }
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Provided root certificate is not a valid self-signed CA",
                                        std::current_exception());
    }
    // The flags come from the extensions as OpenSSL parsed them above.
    const std::uint32_t flags = X509_get_extension_flags(x509);
    // OpenSSL sets this flag from the basic constraints extension when it marks the certificate as
    // a CA.
    if ((flags & EXFLAG_CA) == 0) {
        throw util::ArgumentError("Provided certificate is not a CA certificate");
    }
    // The presence of the key usage extension must be tested first. OpenSSL reports all bits set
    // when the extension is absent, so the signing bit alone would let such a certificate pass.
    if ((flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(x509) & KU_KEY_CERT_SIGN) == 0) {
        throw util::ArgumentError("Provided CA certificate does not allow certificate signing");
    }
}

LocalCaDetails LocalCaService::describe(const DescribeLocalCaCommand& command) const {
    const std::string name = LocalCaNameRule::requireName(command.name);
    const CaStorageRequest& request = command.storageRequest;
    const LocalCaStorage& storage = resolveStorage(request);
    const auto record = storage.findByName(name, request);
    if (!record) {
        throw util::StateError("No local CA found with name: " + name);
    }
    const cert::x509::Certificate certificate = storage.readCertificate(*record, request);
    // Id, name, paths, stored algorithm and fingerprint come from the record, while names, serial,
    // dates and key type are read from the certificate. The two algorithm fields therefore have
    // separate sources.
    LocalCaDetails details{.id = record->id(),
                           .name = record->name(),
                           .scope = record->scope(),
                           .storedAlgorithm = record->algorithm(),
                           .certificatePath = record->certificatePath(),
                           .privateKeyPath = record->privateKeyPath(),
                           .subjectDn = cert::x509::CertificateText::subjectDn(certificate),
                           .issuerDn = cert::x509::CertificateText::issuerDn(certificate),
                           .serialHex = cert::x509::CertificateText::serialHex(certificate),
                           .fingerprintSha256 = record->fingerprintSha256(),
                           .notBeforeUtc = cert::x509::CertificateFields::notBefore(certificate).toString(),
                           .notAfterUtc = cert::x509::CertificateFields::notAfter(certificate).toString(),
                           .certPublicKeyAlgorithm = certificate.publicKey().algorithmName(),
                           .certSignatureAlgorithm = signatureAlgorithmName(certificate),
                           .passphraseVerifierFormat = "<none>",
                           .provenance = record->provenance()};
    // A record without a key path and a path where nothing exists both count as no key present.
    details.privateKeyPresent = record->privateKeyPath() && LocalCaPaths::exists(*record->privateKeyPath());
    // The key is read only when a non-empty passphrase was given and the key is there. Otherwise
    // both flags stay false, and keyMatchChecked lets the caller tell an untested key from one
    // that does not match.
    if (command.passphrase && !command.passphrase->empty() && details.privateKeyPresent) {
        const cert::x509::AsymmetricKey key = storage.readPrivateKey(*record, *command.passphrase, request);
        details.privateKeyMatchesCertificate = CaPemCodec::privateKeyMatchesCertificate(key, certificate);
        details.keyMatchChecked = true;
    }
    if (const auto& verifier = record->passphraseVerifier()) {
        // Only the scheme before the first '$' is reported, so text starting "pbkdf2-sha256$"
        // yields "pbkdf2-sha256". Without a '$' the search gives npos and the whole text is taken.
        details.passphraseVerifierFormat = verifier->substr(0, verifier->find('$'));
    }
    return details;
}

std::vector<LocalCaRecord> LocalCaService::list(const CaStorageRequest& request) const {
    return resolveStorage(request).list(request);
}

// Normalizes the name and picks the storage just as clear does, so for the same command both
// address the same CA.
bool LocalCaService::holds(const ClearLocalCaCommand& command) const {
    const std::string name = LocalCaNameRule::requireName(command.name);
    const CaStorageRequest& request = command.storageRequest;
    return resolveStorage(request).holdsForRemoval(name, request);
}

void LocalCaService::clear(const ClearLocalCaCommand& command) const {
    const std::string name = LocalCaNameRule::requireName(command.name);
    const CaStorageRequest& request = command.storageRequest;
    // No lookup comes first, so how an unknown name is treated is up to the storage. If it throws,
    // the log line is not written.
    resolveStorage(request).clear(name, request);
    util::logger(category)->info("local CA cleared: name={} storageImplementation={}", name,
                                 request.storageImplementation());
}

}  // namespace keldrow::cli::service::ca
