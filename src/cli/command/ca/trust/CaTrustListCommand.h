#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "cli/command/CliScopedCommandSupport.h"
#include "cli/service/trust/TrustTarget.h"

namespace keldrow::cli::command::ca::trust {

// `keldrow ca trust list`: what the selected trust stores hold, each entry
// classified by its fingerprint against the server's CA inventory of the scope.
// The local listing runs even when the inventory cannot be had; its entries are
// then unverified.
class CaTrustListCommand final : public CliScopedCommandSupport {
  public:
    CaTrustListCommand()
        : CliScopedCommandSupport("list",
                                  "Inventory local CA trust stores and match them to server fingerprints") {}

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    void validateTarget(service::trust::TrustTarget target) const;
    void printLocalInventory(service::trust::TrustTarget target,
                             const std::set<std::string>& serverFingerprints, bool inventoryAvailable) const;

    std::string targetOption_ = "auto";
    bool javaTrust_ = false;
    std::optional<std::filesystem::path> profile_;
    bool keldrowOnly_ = false;
};

}  // namespace keldrow::cli::command::ca::trust
