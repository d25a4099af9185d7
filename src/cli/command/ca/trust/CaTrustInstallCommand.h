#pragma once

#include "cli/command/ca/trust/CaTrustOperationCommand.h"

namespace keldrow::cli::command::ca::trust {

// `keldrow ca trust install`: adds the CA to each store that lacks it, then
// checks that the store now holds it.
class CaTrustInstallCommand final : public CaTrustOperationCommand {
  public:
    CaTrustInstallCommand()
        : CaTrustOperationCommand("install", "Install a CA into a platform trust store") {}

  protected:
    void execute(const Service& service, const std::vector<Target>& targets,
                 const service::trust::TrustCertificate& certificate) override;
    std::string_view operation() const override { return "install"; }
    std::string_view logCategory() const override {
        return "keldrow.cli.command.ca.trust.CaTrustInstallCommand";
    }
};

}  // namespace keldrow::cli::command::ca::trust
