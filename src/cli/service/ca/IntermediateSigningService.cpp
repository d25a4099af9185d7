/*
 * Issues an Intermediate certificate from a manifest and an encrypted Root backup, and guards the
 * files that go in and out. The path form of sign reads the manifest, derives the output names and
 * calls the other form, which runs its checks from the cheapest outward: manifest, backup, Root
 * certificate, server, key. Only then does issueAndWrite sign, re-read the result and hand both
 * texts to writeBothNew. The list of created paths is shared down that chain, so that sign can
 * take back finished outputs when a later step fails. The CSR output methods stand apart and share
 * holdsEarlierCsr as their one judgement of what may be replaced.
 */
#include "cli/service/ca/IntermediateSigningService.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <system_error>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateFields.h"
#include "cert/x509/PemBlock.h"
#include "cert/x509/PemCodec.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/ca/CaPemCodec.h"
#include "client/tls/origin/TlsOrigin.h"
#include "util/AtomicFileWriter.h"
#include "util/Errors.h"
#include "util/InterruptCleanup.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

using cert::x509::Certificate;
using cert::x509::CertificateFields;

// One PEM certificate request and nothing else but white space around it.
bool isOnlyCertificateRequest(std::string_view text) {
    // Takes the first PEM block, then asks that the text before its opening marker and the text
    // after its end be blank. A file with a request followed by a private key therefore fails,
    // although its first block is a request.
    try {
        const auto block = cert::x509::PemBlock::first(text);
        return block &&
               (block->label == "CERTIFICATE REQUEST" || block->label == "NEW CERTIFICATE REQUEST") &&
               util::isBlank(text.substr(0, text.find("-----BEGIN "))) &&
               util::isBlank(text.substr(block->end));
    } catch (const std::exception&) {
        return false;  // a damaged block is no request
    }
}

failure::CliUserMessageException csrOutputRefusal(const std::filesystem::path& path) {
    return failure::CliUserMessageException(
        "Refusing to replace an existing file that is not a certificate request: " +
            std::filesystem::absolute(path).string(),
        failure::CliFailureReason::USER_INPUT,
        std::string("Name a new file, or an earlier CSR, with --csr-out."));
}

// Both ends are included: a certificate whose notAfter equals now still counts as within.
bool within(const Certificate& certificate, util::Instant now) {
    return CertificateFields::notBefore(certificate) <= now &&
           now <= CertificateFields::notAfter(certificate);
}

}  // namespace

// The collaborators are held by reference, so they must outlive the service.
IntermediateSigningService::IntermediateSigningService(const RootCaBackupDecoder& decoder,
                                                       ApplicationRootAuthorityService& authority,
                                                       const IntermediateCertificateSigner& signer,
                                                       const util::FileOperations& files,
                                                       const util::Clock& clock)
    : decoder_(decoder), authority_(authority), signer_(signer), files_(files), clock_(clock) {}

IntermediateSigningManifest IntermediateSigningService::readManifest(
    const std::filesystem::path& path) const {
    return IntermediateSigningManifest::read(path, files_);
}

std::filesystem::path IntermediateSigningService::writeManifest(
    const cert::api::contract::intermediate::IntermediateProvisioningResponse& response,
    const std::filesystem::path& target) const {
    // The response fields are passed on unchecked; writeNew validates them before it makes a
    // directory or a file.
    return IntermediateSigningManifest::forRequest(response.requestId, response.csrPem)
        .writeNew(target, files_);
}

bool IntermediateSigningService::holdsEarlierCsr(const std::filesystem::path& path) const {
    std::error_code ignored;
    // A link to nowhere counts as something at the path, so it goes on to the read and is refused
    // there instead of being reported as free.
    if (!files_.exists(path) && !std::filesystem::is_symlink(path, ignored)) {
        return false;
    }
    std::string text;
    try {
        // The size limit keeps a huge file at the path from being loaded whole just to be judged.
        text = files_.readRegularFile(path, cert::x509::CertificateCodec::maximumFileSize);
    } catch (const std::filesystem::filesystem_error&) {
        throw csrOutputRefusal(path);  // not a file that can be judged: not a request
    }
    if (!isOnlyCertificateRequest(text)) {
        throw csrOutputRefusal(path);
    }
    return true;
}

void IntermediateSigningService::requireCsrOutput(const std::filesystem::path& path) const {
    try {
        // The answer is dropped on purpose: a free path and an earlier request are both fine, and
        // only the refusal matters here.
        holdsEarlierCsr(path);
    } catch (const std::filesystem::filesystem_error&) {
        throw csrOutputRefusal(path);
    }
}

void IntermediateSigningService::writeCsrFile(const std::filesystem::path& path, std::string_view text,
                                              std::string_view failurePrefix) const {
    try {
        const util::AtomicFileWriter writer(files_);
        // Judged again even after requireCsrOutput, because the path may have changed since. The
        // answer picks the way of writing: replace an earlier request, or create a file that must
        // not exist yet.
        if (holdsEarlierCsr(path)) {
            writer.writeWithDefaultPermissions(path, text);
        } else {
            // A bare file name such as request.pem has no parent path, so the current directory
            // stands in for it.
            files_.createDirectories(path.has_parent_path() ? path.parent_path() : ".");
            // Never over a file that appeared since the check.
            writer.createNewWithDefaultPermissions(path, text);
        }
    } catch (const failure::CliUserMessageException&) {
        // The refusal is meant for the user as it is; without this handler the last one would wrap
        // it as a write failure.
        throw;
    } catch (const std::filesystem::filesystem_error& e) {
        // Something took the name between the check and the creation, so this is a refusal and not
        // an I/O failure.
        if (e.code() == std::errc::file_exists) {
            throw csrOutputRefusal(path);
        }
        throw util::CausedStateError(std::string(failurePrefix) + path.string(), std::current_exception());
    } catch (const std::exception&) {
        throw util::CausedStateError(std::string(failurePrefix) + path.string(), std::current_exception());
    }
}

IntermediateSigningService::SigningResult IntermediateSigningService::sign(
    const client::BaseUrl& baseUrl, const std::filesystem::path& backup,
    const std::filesystem::path& manifestPath, const util::SecretString& passphrase) {
    // The manifest is read once and passed on as a value, so a change to the file after this point
    // has no effect on what is signed.
    const IntermediateSigningManifest manifest = readManifest(manifestPath);
    const auto absolute = std::filesystem::absolute(manifestPath).lexically_normal();
    // The parent of a file system root is that root itself, which is why equality is tested as
    // well as absence.
    if (!absolute.has_parent_path() || absolute.parent_path() == absolute) {
        throw util::ArgumentError("Signing manifest must have a parent directory");
    }
    const auto directory = absolute.parent_path();
    // read has validated the id, so the fallback is not reached, and a UUID brings no path
    // separator into the file name.
    const std::string stem = "intermediate-" + manifest.requestId.value_or("");
    return sign(baseUrl, backup, manifest, directory / (stem + ".crt.pem"), directory / (stem + ".chain.pem"),
                passphrase);
}

IntermediateSigningService::SigningResult IntermediateSigningService::sign(
    const client::BaseUrl& baseUrl, const std::filesystem::path& backup,
    const IntermediateSigningManifest& manifest, const std::filesystem::path& certificateOut,
    const std::filesystem::path& chainOut, const util::SecretString& passphrase) {
    // A manifest handed over in memory may never have been checked. issueAndWrite dereferences its
    // request id and CSR and relies on this call; it also comes before the backup is decrypted, so
    // a bad manifest fails early.
    manifest.validate();
    const RootCaBackupPayload payload = decoder_.decrypt(backup, passphrase);
    // The backend address is normalised first and then compared with the origin exactly as the
    // backup records it.
    if (payload.origin != client::tls::origin::TlsOrigin::normalize(baseUrl.text()).toString()) {
        throw util::ArgumentError("Root CA backup origin does not match the selected backend origin");
    }
    const Certificate root = CaPemCodec::readCertificate(payload.rootCertificatePem.value_or(""));
    // The local checks come first, so a Root that is expired or does not match its backup is
    // refused without asking the server.
    checkRootLocally(root, payload);
    authority_.requireCurrentRoot(baseUrl, payload.scope->team(), payload.scope->environment(), root);
    const auto rootKey =
        CaPemCodec::readPrivateKey(payload.rootPrivateKeyPem->reveal(), util::SecretString());
    // Signing with a key that does not belong to this Root would give a certificate that does not
    // verify against it.
    if (!CaPemCodec::privateKeyMatchesCertificate(rootKey, root)) {
        throw util::ArgumentError("Root private key does not match Root certificate");
    }
    // Declared outside the try block so that the handler can see what was finished. With room for
    // both paths, recording one after its move needs no reallocation that could fail and leave a
    // file unlisted.
    std::vector<std::filesystem::path> created;
    created.reserve(2);
    try {
        return SigningResult{*payload.scope,
                             issueAndWrite(manifest, root, rootKey, certificateOut, chainOut, created)};
    } catch (...) {
        // Only paths that writeBothNew recorded after a successful move are listed, so a file that
        // was there before the call is not removed. Each removal has its own try, so that one
        // failing does not keep the next from being attempted.
        for (const auto& path : created) {
            try {
                files_.remove(path);
            } catch (const std::filesystem::filesystem_error&) {
                // The failure that got us here is the one to report.
            }
        }
        throw;
    }
}

void IntermediateSigningService::checkRootLocally(const Certificate& root,
                                                  const RootCaBackupPayload& payload) const {
    // The errors thrown inside this block are caught by its own handler and become the cause of
    // one common message. The checks after it report under their own text.
    try {
        if (!within(root, clock_.now())) {
            throw util::ArgumentError("Root certificate is outside its validity period");
        }
        // Verifies the signature with the certificate's own public key. OpenSSL returns 1 for a
        // good signature, 0 for a bad one and a negative value for an error, so anything but 1 is
        // refused.
        if (X509_verify(root.x509(), X509_get0_pubkey(root.x509())) != 1) {
            throw util::ArgumentError("Root certificate is not self-signed");
        }
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Root certificate is not valid for signing",
                                        std::current_exception());
    }
    if (!CertificateFields::isCa(root)) {
        throw util::ArgumentError("Root certificate must have CA=true");
    }
    // The flag has to be tested as well: for a certificate without the extension
    // X509_get_key_usage returns all bits set, and the keyCertSign test alone would pass.
    const bool hasKeyUsage = (X509_get_extension_flags(root.x509()) & EXFLAG_KUSAGE) != 0;
    if (!hasKeyUsage || (X509_get_key_usage(root.x509()) & KU_KEY_CERT_SIGN) == 0) {
        throw util::ArgumentError("Root certificate must have keyCertSign usage");
    }
    // Hex digits may be stored in either case. A backup that records no fingerprint is refused
    // here as well.
    if (!util::equalsIgnoreCase(cert::x509::CertificateCodec::fingerprintSha256(root),
                                payload.rootFingerprintSha256.value_or(""))) {
        throw util::ArgumentError("Root certificate fingerprint does not match backup metadata");
    }
}

IntermediateSigningService::SignedIntermediate IntermediateSigningService::issueAndWrite(
    const IntermediateSigningManifest& manifest, const Certificate& root,
    const cert::x509::AsymmetricKey& rootKey, const std::filesystem::path& certificateOut,
    const std::filesystem::path& chainOut, std::vector<std::filesystem::path>& created) const {
    const std::string& csr = *manifest.csrPem;
    const std::string algorithm = IntermediateCertificateSigner::csrAlgorithm(csr);
    const std::string certificatePem = signer_.signIntermediate(csr, root, rootKey, algorithm, validityDays,
                                                                CertificateFields::notAfter(root));
    // The certificate is read back from the PEM text that will be written, so the checks and the
    // reported fingerprint concern the file's real content.
    const Certificate issued = CaPemCodec::readCertificate(certificatePem);
    // Taken once, so that both time checks below judge the same moment.
    const util::Instant now = clock_.now();
    try {
        if (!within(issued, now)) {
            throw util::StateError("Signed Intermediate certificate is outside its validity period");
        }
    } catch (const std::exception&) {
        throw util::CausedStateError("Signed Intermediate certificate failed validity checks",
                                     std::current_exception());
    }
    const util::Instant notAfter = CertificateFields::notAfter(issued);
    // Stricter than the check above by one point: a certificate whose notAfter equals now passes
    // within but is refused here, as it has no time left.
    if (!(notAfter > now)) {
        throw util::ArgumentError("Signed Intermediate validity has already expired");
    }
    std::string chainPem;
    try {
        // Encoded anew from the parsed Root, so the chain holds the certificate that was checked
        // and not the backup's text as it stood.
        chainPem = cert::x509::PemCodec::toPem(root);
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to encode Root certificate chain", std::current_exception());
    }
    const auto certificatePath = std::filesystem::absolute(certificateOut).lexically_normal();
    const auto chainPath = std::filesystem::absolute(chainOut).lexically_normal();
    writeBothNew(certificatePath, certificatePem, chainPath, chainPem, created);
    return SignedIntermediate{*manifest.requestId, cert::x509::CertificateCodec::fingerprintSha256(issued),
                              notAfter, certificatePath, chainPath};
}

void IntermediateSigningService::onOutput(const std::filesystem::path& path,
                                          const std::function<void()>& step) const {
    const auto refusal = [&] {
        return util::ArgumentError("Refusing to overwrite existing output: " + path.string());
    };
    try {
        std::error_code ignored;
        if (files_.exists(path) || std::filesystem::is_symlink(path, ignored)) {
            throw refusal();
        }
        // The step runs inside this try so that its file system errors are reported with the
        // output path. The refusal thrown just above is no filesystem_error and passes the
        // handler.
        step();
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code() == std::errc::file_exists) {
            throw refusal();
        }
        throw util::CausedStateError("Unable to write signing output: " + path.string(),
                                     std::current_exception());
    }
}

void IntermediateSigningService::writeBothNew(const std::filesystem::path& certificatePath,
                                              std::string_view certificatePem,
                                              const std::filesystem::path& chainPath,
                                              std::string_view chainPem,
                                              std::vector<std::filesystem::path>& created) const {
    // Both are staged complete under hidden names before either output name
    // appears. Two names cannot appear in one step, so the certificate, which
    // marks a finished signing, comes last: a crash leaves both, neither, or
    // the chain alone with the certificate still staged. Once both are staged
    // the signature must not be lost: an interrupt finishes both moves in the
    // same order, or keeps and names what cannot reach its name.
    struct Output {
        // A reference to the caller's path, so an Output must not outlive the call. The temporary
        // name stays empty until the file is staged.
        const std::filesystem::path& path;
        std::string_view text;
        std::filesystem::path temporary;
    };
    Output certificate{certificatePath, certificatePem, {}};
    Output chain{chainPath, chainPem, {}};
    std::vector<std::filesystem::path> staged;
    try {
        // This order is free, since the staged names are hidden; the order of the moves further
        // down is not. A name already taken is noticed here, before that output is staged.
        for (Output* output : {&certificate, &chain}) {
            onOutput(output->path, [&] {
                files_.createDirectories(output->path.parent_path());
                // Staged in the target's own directory, because a move within one file system can
                // be a single rename. For a.chain.pem the prefix is ".a.chain.pem.".
                output->temporary =
                    files_.writeTemporary(output->path.parent_path(),
                                          "." + output->path.filename().string() + ".", ".tmp", output->text);
                // Recorded before the permissions are set, so that a failure there still gets the
                // file removed.
                staged.push_back(output->temporary);
                // Public material, for whoever is handed the chain to read.
                files_.setPermissionsIfSupported(output->temporary,
                                                 util::AtomicFileWriter::defaultFilePermissions());
            });
        }
        // Declared outside the inner block because the registrations must last through the moves,
        // while the deferral ends as soon as both are made. An interrupt between the two would
        // otherwise know of the chain alone.
        std::vector<util::InterruptCleanup::Registration> finishing;
        {
            const auto hold = util::InterruptCleanup::defer();
            for (const Output* output : {&chain, &certificate}) {
                finishing.push_back(util::InterruptCleanup::moveOnInterrupt(output->temporary, output->path));
            }
        }
        for (const Output* output : {&chain, &certificate}) {
            // Never onto an existing file, even one that appeared since the check.
            onOutput(output->path, [&] { files_.moveNoReplace(output->temporary, output->path); });
            // Recorded only once the move has succeeded; sign deletes what is listed here, so an
            // earlier entry could cost someone else's file.
            created.push_back(output->path);
        }
    } catch (...) {
        // Clears the staged names only. One that was already moved no longer exists under that
        // name, and its output is left to the handler in sign.
        for (const auto& temporary : staged) {
            try {
                files_.remove(temporary);
            } catch (const std::filesystem::filesystem_error&) {
            }
        }
        throw;
    }
    // Makes the new directory entries durable. A failure is swallowed because throwing here would
    // make sign remove two good outputs.
    for (const auto& directory : {chainPath.parent_path(), certificatePath.parent_path()}) {
        try {
            files_.syncDirectory(directory);
        } catch (const std::filesystem::filesystem_error&) {
            // The outputs are complete and in place; only their lasting a crash is unsure.
        }
    }
}

}  // namespace keldrow::cli::service::ca
