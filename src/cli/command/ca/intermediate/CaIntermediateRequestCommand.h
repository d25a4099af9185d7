#pragma once

#include <optional>
#include <string>

#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate create`: the online half of the offline flow. The
// server makes the Intermediate key and a pending request; the command shows
// it and writes the signing manifest that carries the CSR to the machine with
// the Root backup.
class CaIntermediateRequestCommand final : public command::CliScopedCommandSupport {
  public:
    CaIntermediateRequestCommand()
        : CliScopedCommandSupport("create", "Create server-side intermediate request and CSR") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string name_;
    std::string algorithm_ = "ecdsa-p256";
    std::string subjectDn_;
    bool replaceActive_ = false;
    std::optional<std::string> csrOut_;
    std::optional<std::string> manifestOut_;
};

}  // namespace keldrow::cli::command::ca::intermediate
