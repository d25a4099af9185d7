#pragma once

#include <optional>
#include <string>

#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate setup`: create, sign and activate in one run on a
// machine with both server access and the Root backup; the manifest stays in
// memory and the files go under "intermediate/" unless named.
class CaIntermediateSetupCommand final : public command::CliScopedCommandSupport {
  public:
    CaIntermediateSetupCommand()
        : CliScopedCommandSupport("setup", "Create, sign, and activate an intermediate") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string name_;
    std::string subjectDn_;
    bool replaceActive_ = false;
    std::string algorithm_ = "ecdsa-p256";
    std::string backup_;
    std::optional<std::string> csrOut_;
    std::optional<std::string> certOut_;
    std::optional<std::string> chainOut_;
};

}  // namespace keldrow::cli::command::ca::intermediate
