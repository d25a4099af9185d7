#include "cli/service/trust/TrustCommandText.h"

#include "util/Text.h"

namespace keldrow::cli::service::trust {

std::string trustCommandText(std::string_view verb, TrustTarget target,
                             const std::optional<std::filesystem::path>& profile,
                             const std::filesystem::path& certificateFile, const TrustCertificate& certificate) {
    std::string command = "keldrow ca trust " + std::string(verb);
    if (!target.isNative()) {
        command += " --target " + std::string(target.id());
    }
    if (profile) {
        command += " --profile " + util::shellWord(profile->string());
    }
    return command + " --certificate " + util::shellWord(certificateFile.string()) + " --confirm-fingerprint " +
           certificate.fingerprintSha256();
}

}  // namespace keldrow::cli::service::trust
