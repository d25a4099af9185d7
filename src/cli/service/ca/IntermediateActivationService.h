#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/intermediate/IntermediateSignedImportResponse.h"
#include "cert/api/contract/scope/PkiScope.h"
#include "cli/service/ca/ApplicationRootAuthorityService.h"
#include "cli/service/ca/IntermediateCommandService.h"
#include "cli/service/ca/IntermediateSigningService.h"
#include "client/BaseUrl.h"
#include "util/FileOperations.h"

namespace keldrow::cli::service::ca {

// Uploads an Intermediate signed offline and so makes it the active one. Every
// read comes first: the request must still be pending in the scope, an active
// Intermediate is replaced only when asked, and the chain must lead to the
// server's current Root; then the one upload goes out with the versions just
// read. Every failure passes to the caller.
class IntermediateActivationService {
  public:
    IntermediateActivationService(IntermediateCommandService& intermediates,
                                  ApplicationRootAuthorityService& authority,
                                  const util::FileOperations& files);
    virtual ~IntermediateActivationService() = default;

    virtual cert::api::contract::intermediate::IntermediateSignedImportResponse activate(
        const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope,
        const IntermediateSigningService::SignedIntermediate& signedIntermediate, bool replaceActive);

    // The upload of `ca intermediate activate`: both files read whole (regular
    // files of at most CertificateCodec::maximumFileSize bytes), the
    // chain checked against the current Root, then the import by request id
    // (trimmed) or, without one, by name.
    virtual cert::api::contract::intermediate::IntermediateSignedImportResponse activateFromFiles(
        const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view environment,
        std::string_view name, const std::optional<std::string>& requestId,
        const std::filesystem::path& certificatePath, const std::filesystem::path& chainPath,
        bool replaceActive);

    // StateError "server Intermediate responses did not include valid
    // optimistic-lock versions" for an absent or negative version.
    static std::int64_t requiredVersion(std::optional<std::int64_t> version);

  private:
    IntermediateCommandService& intermediates_;
    ApplicationRootAuthorityService& authority_;
    const util::FileOperations& files_;
};

}  // namespace keldrow::cli::service::ca
