#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command/CliScopedCommandSupport.h"
#include "util/Uuid.h"

namespace keldrow::cli::command::cert {

// `keldrow cert artifact`: the artifact archive of an earlier issuance, once the
// issuance is found in the selected scope, unpacked again into a new directory
// under `--out-dir` beside the archive.
class CertDownloadArtifactCommand final : public command::CliScopedCommandSupport {
  public:
    CertDownloadArtifactCommand()
        : CliScopedCommandSupport("artifact", "Download a leaf artifact ZIP for an existing issuance") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::optional<util::Uuid> issuanceId_;
    std::string outputProfile_ = "BOTH";
    std::filesystem::path outDir_ = ".";
    bool generatePassword_ = false;
    bool showGeneratedPassword_ = false;
};

}  // namespace keldrow::cli::command::cert
