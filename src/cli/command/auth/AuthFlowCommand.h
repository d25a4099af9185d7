#pragma once

#include "cli/command/CliCommandSupport.h"
#include "cli/command/JwtDiagnosticsOption.h"

namespace keldrow::cli::command::auth {

// `keldrow auth device`: the OAuth device authorization grant. The user approves
// in a browser while the command polls; the tokens are stored only after the
// user accepted the server's verifier values.
class AuthFlowCommand final : public command::CliCommandSupport {
  public:
    AuthFlowCommand()
        : CliCommandSupport("device", "Authenticate using OAuth device flow and store local session") {}

    void run() override;

    static constexpr std::string_view clientId = "keldrow-cli";

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    JwtDiagnosticsOption diag_;
};

}  // namespace keldrow::cli::command::auth
