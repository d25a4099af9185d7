/*
 * Declares the read-only check among the trust commands, which supplies the per-store step and its
 * two words to the flow of the base class.
 */
#pragma once

#include "cli/command/ca/trust/CaTrustOperationCommand.h"

namespace keldrow::cli::command::ca::trust {

// `keldrow ca trust verify`: checks that each store holds the CA.
class CaTrustVerifyCommand final : public CaTrustOperationCommand {
  public:
    CaTrustVerifyCommand() : CaTrustOperationCommand("verify", "Verify a CA in a platform trust store") {}

  protected:
    void execute(const Service& service, const std::vector<Target>& targets,
                 const service::trust::TrustCertificate& certificate) override;
    // Repeats the command name given to the constructor; the two literals are kept equal by hand.
    std::string_view operation() const override { return "verify"; }
    std::string_view logCategory() const override {
        return "keldrow.cli.command.ca.trust.CaTrustVerifyCommand";
    }
};

}  // namespace keldrow::cli::command::ca::trust
