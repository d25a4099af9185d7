#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/service/trust/TrustCertificate.h"
#include "cli/service/trust/TrustTarget.h"

namespace keldrow::cli::service::trust {

// The `keldrow ca trust <verb>` command that a notice or a next step names for
// one store, as the user pastes it: the target's options (none for the native
// store, which auto selects), the certificate file and its fingerprint, each
// outside word quoted as a shell word.
std::string trustCommandText(std::string_view verb, TrustTarget target,
                             const std::optional<std::filesystem::path>& profile,
                             const std::filesystem::path& certificateFile, const TrustCertificate& certificate);

}  // namespace keldrow::cli::service::trust
