#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command/CliScopedCommandSupport.h"
#include "util/Uuid.h"

namespace keldrow::cli::command::cert {

// `keldrow cert revoke`: revokes one leaf, named twice, with the version the
// server last listed, so that a concurrent change is refused (a conflict
// warning) rather than overwritten. With `--purge-local` the leaf's local
// artifact directory is removed afterwards; a failure there is a warning and
// never hides the revocation.
class CertRevokeCommand final : public command::CliScopedCommandSupport {
  public:
    CertRevokeCommand() : CliScopedCommandSupport("revoke", "Revoke a leaf certificate") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    void purgeLocalArtifacts() const;

    std::optional<util::Uuid> issuanceId_;
    std::optional<util::Uuid> confirm_;
    std::string reason_ = "operator requested revocation";
    bool purgeLocal_ = false;
    std::filesystem::path outDir_ = ".";
};

}  // namespace keldrow::cli::command::cert
