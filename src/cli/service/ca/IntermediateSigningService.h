#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "cert/api/contract/intermediate/IntermediateProvisioningResponse.h"
#include "cert/api/contract/scope/PkiScope.h"
#include "cert/x509/Certificate.h"
#include "cli/service/ca/ApplicationRootAuthorityService.h"
#include "cli/service/ca/IntermediateCertificateSigner.h"
#include "cli/service/ca/IntermediateSigningManifest.h"
#include "cli/service/ca/RootCaBackupDecoder.h"
#include "cli/service/ca/RootCaBackupPayload.h"
#include "client/BaseUrl.h"
#include "util/Clock.h"
#include "util/FileOperations.h"
#include "util/Instant.h"
#include "util/Secret.h"

namespace keldrow::cli::service::ca {

// Signs one server-made Intermediate CSR offline with the Root key from the
// encrypted Root backup. Before it signs it proves that the backup was made
// for the selected server, that its Root is a sound, unexpired CA matching the
// backup's own facts, that the server still names that Root as current, and
// that the key belongs to it. The certificate and the chain (the Root alone)
// are written as new files, both or neither: existing files are never touched,
// and a file written by a call that then fails is removed again. Nothing is
// changed on the server and nothing is printed; the Root key lives only in
// wiped memory for the length of the call.
class IntermediateSigningService {
  public:
    struct SignedIntermediate {
        std::string requestId;          // exactly as the manifest holds it
        std::string fingerprintSha256;  // of the issued certificate, lower-case hex
        util::Instant notAfter;
        std::filesystem::path certificatePath;
        std::filesystem::path chainPath;
        bool operator==(const SignedIntermediate&) const = default;
    };
    struct SigningResult {
        cert::api::contract::scope::PkiScope scope;  // as recorded in the backup
        SignedIntermediate signedIntermediate;
        bool operator==(const SigningResult&) const = default;
    };

    static constexpr std::int32_t validityDays = 730;

    IntermediateSigningService(const RootCaBackupDecoder& decoder, ApplicationRootAuthorityService& authority,
                               const IntermediateCertificateSigner& signer, const util::FileOperations& files,
                               const util::Clock& clock);
    virtual ~IntermediateSigningService() = default;

    // From a manifest file; the outputs go beside it as "intermediate-" +
    // request id + ".crt.pem" and ".chain.pem".
    virtual SigningResult sign(const client::BaseUrl& baseUrl, const std::filesystem::path& backup,
                               const std::filesystem::path& manifestPath,
                               const util::SecretString& passphrase);

    // From a manifest held in memory, to the paths given.
    virtual SigningResult sign(const client::BaseUrl& baseUrl, const std::filesystem::path& backup,
                               const IntermediateSigningManifest& manifest,
                               const std::filesystem::path& certificateOut,
                               const std::filesystem::path& chainOut, const util::SecretString& passphrase);

    IntermediateSigningManifest readManifest(const std::filesystem::path& path) const;

    // The manifest of a new server request, created at the target and never
    // replacing anything (see IntermediateSigningManifest::writeNew).
    std::filesystem::path writeManifest(
        const cert::api::contract::intermediate::IntermediateProvisioningResponse& response,
        const std::filesystem::path& target) const;

    // Refuses a CSR output that would take the place of anything but an
    // earlier certificate request: nothing at the path, or a file holding one
    // PEM certificate request and nothing else, passes. Anything else (a
    // backup, a manifest, a directory, a link to nowhere) raises a
    // CliUserMessageException naming the path, so that it is refused before
    // the server is asked for a request.
    void requireCsrOutput(const std::filesystem::path& path) const;

    // Writes the CSR with default permissions, creating the parent
    // directories: an earlier certificate request is replaced whole, anything
    // else is refused as requireCsrOutput does, also a file that appeared since
    // that check. StateError failurePrefix + path with the cause for any other
    // failure.
    void writeCsrFile(const std::filesystem::path& path, std::string_view text,
                      std::string_view failurePrefix) const;

  private:
    // Whether an earlier certificate request is at the CSR output path (false
    // for nothing there); refuses anything else.
    bool holdsEarlierCsr(const std::filesystem::path& path) const;
    void checkRootLocally(const cert::x509::Certificate& root, const RootCaBackupPayload& payload) const;
    SignedIntermediate issueAndWrite(const IntermediateSigningManifest& manifest,
                                     const cert::x509::Certificate& root,
                                     const cert::x509::AsymmetricKey& rootKey,
                                     const std::filesystem::path& certificateOut,
                                     const std::filesystem::path& chainOut,
                                     std::vector<std::filesystem::path>& created) const;
    // Runs a step that creates the output, after checking that nothing is at
    // the path: ArgumentError "Refusing to overwrite existing output: " + path
    // when something is (or appears meanwhile), else StateError "Unable to
    // write signing output: " + path with the cause.
    void onOutput(const std::filesystem::path& path, const std::function<void()>& step) const;
    void writeBothNew(const std::filesystem::path& certificatePath, std::string_view certificatePem,
                      const std::filesystem::path& chainPath, std::string_view chainPem,
                      std::vector<std::filesystem::path>& created) const;

    const RootCaBackupDecoder& decoder_;
    ApplicationRootAuthorityService& authority_;
    const IntermediateCertificateSigner& signer_;
    const util::FileOperations& files_;
    const util::Clock& clock_;
};

}  // namespace keldrow::cli::service::ca
