/*
 * Assembles the command in a fixed order: verb, target, profile when given, then certificate file
 * and fingerprint.
 */
#include "cli/service/trust/TrustCommandText.h"

#include "util/PrintedCommand.h"

namespace keldrow::cli::service::trust {

std::string trustCommandText(std::string_view verb, TrustTarget target,
                             const std::optional<std::filesystem::path>& profile,
                             const std::filesystem::path& certificateFile, const TrustCertificate& certificate) {
    util::PrintedCommand command("keldrow ca trust");
    command.words(verb);
    // A native id must stay out of the command: TrustInstallationService::resolveTargets refuses
    // it, while leaving the option out stands for auto.
    if (!target.isNative()) {
        command.words("--target").words(target.id());
    }
    if (profile) {
        command.option("--profile", profile->string());
    }
    return command.option("--certificate", certificateFile.string())
        .option("--confirm-fingerprint", certificate.fingerprintSha256())
        .text();
}

}  // namespace keldrow::cli::service::trust
