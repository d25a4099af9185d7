#pragma once

#include "cli/command/ca/trust/CaTrustOperationCommand.h"

namespace keldrow::cli::command::ca::trust {

// `keldrow ca trust remove`: takes the CA out of each store that holds it,
// then checks that it is gone.
class CaTrustUninstallCommand final : public CaTrustOperationCommand {
  public:
    CaTrustUninstallCommand()
        : CaTrustOperationCommand("remove", "Remove a CA from a platform trust store") {}

  protected:
    void execute(const Service& service, const std::vector<Target>& targets,
                 const service::trust::TrustCertificate& certificate) override;
    std::string_view operation() const override { return "remove"; }
    std::string_view logCategory() const override {
        return "keldrow.cli.command.ca.trust.CaTrustUninstallCommand";
    }
};

}  // namespace keldrow::cli::command::ca::trust
