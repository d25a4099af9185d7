#pragma once

#include "cli/command/CliCommandSupport.h"
#include "cli/command/JwtDiagnosticsOption.h"

namespace keldrow::cli::command {

// `keldrow ping`: one authenticated call with the session of the default team
// and environment, to prove that the sign-in works.
class PingCommand final : public command::CliCommandSupport {
  public:
    PingCommand()
        : CliCommandSupport("ping", "Call authenticated ping endpoint using locally stored token session") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    JwtDiagnosticsOption diag_;
};

}  // namespace keldrow::cli::command
