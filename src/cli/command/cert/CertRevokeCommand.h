#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command/CliScopedCommandSupport.h"
#include "util/Uuid.h"

namespace keldrow::client {
class KeldrowHttpException;
}

namespace keldrow::cli::command::cert {

// `keldrow cert revoke`: revokes one leaf, named twice, with the version the
// server last listed, so that a concurrent change is refused (a conflict
// warning) rather than overwritten. A leaf the server already holds revoked is
// no conflict: the command says so and carries on as after its revocation, so
// that a purge stopped earlier can be run again. With `--purge-local` the
// leaf's local artifact directory is removed afterwards; a failure there is a
// warning and never hides the revocation.
class CertRevokeCommand final : public command::CliScopedCommandSupport {
  public:
    CertRevokeCommand() : CliScopedCommandSupport("revoke", "Revoke a leaf certificate") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    // After a 409: when the leaf is revoked already (the refusal's code, or the
    // scope's listing), says so and goes on as after a revocation; false when it
    // is a conflict after all.
    bool alreadyRevoked(const client::KeldrowHttpException& refusal);
    // The purge with --purge-local, else the row saying how to have it; a purge
    // failure is a warning that begins with `revoked`.
    void handleLocalArtifacts(std::string_view revoked) const;
    void purgeLocalArtifacts(std::string_view revoked) const;

    std::optional<util::Uuid> issuanceId_;
    std::optional<util::Uuid> confirm_;
    std::string reason_ = "operator requested revocation";
    bool purgeLocal_ = false;
    std::filesystem::path outDir_ = ".";
};

}  // namespace keldrow::cli::command::cert
