#include "cli/service/trust/StagedTrustCertificate.h"

#include "cert/x509/CertificateCodec.h"

namespace keldrow::cli::service::trust {

namespace {

constexpr std::filesystem::perms publicFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;

}  // namespace

std::filesystem::path StagedTrustCertificate::makeDirectory(const util::FileOperations& files,
                                                            const std::filesystem::path& parent) {
    // Absolute, as the tools take the path among their options (TMPDIR may be relative).
    return files.createTemporaryDirectory(
        std::filesystem::absolute(parent.empty() ? std::filesystem::temp_directory_path() : parent),
        "keldrow-trust-");
}

StagedTrustCertificate::StagedTrustCertificate(const TrustCertificate& checked,
                                               const util::FileOperations& files,
                                               const std::filesystem::path& parent)
    : files_(files),
      directory_(makeDirectory(files, parent)),
      certificate_(directory_ / "certificate.pem", checked.certificate(), checked.fingerprintSha256(),
                   checked.subject(), checked.nickname()) {
    try {
        // Written from the checked certificate itself, so a DER file the user
        // named reaches the tools as PEM too.
        files_.writeExclusive(certificate_.sourcePath(),
                              cert::x509::CertificateCodec::toPem(checked.certificate(), "\n"));
        files_.setPermissionsIfSupported(certificate_.sourcePath(), publicFile);
        files_.writeExclusive(derPath(), checked.certificate().der());
        files_.setPermissionsIfSupported(derPath(), publicFile);
    } catch (...) {
        removeCopy();
        throw;
    }
}

StagedTrustCertificate::~StagedTrustCertificate() {
    removeCopy();
}

void StagedTrustCertificate::removeCopy() noexcept {
    try {
        files_.remove(certificate_.sourcePath());
        files_.remove(derPath());
        files_.remove(directory_);
    } catch (...) {
        // A copy of public material left in a directory of our own is no harm
        // worth failing the command for.
    }
}

}  // namespace keldrow::cli::service::trust
