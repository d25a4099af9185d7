#pragma once

#include "cli/CliCommand.h"

namespace keldrow::cli::command {

// `--diag` of the commands that verify access tokens: detailed log lines for
// every token that fails verification during the run.
class JwtDiagnosticsOption {
  public:
    void declare(CliCommandDeclaration& declaration);
    // The command's first step: turns diagnostics on for the rest of the run and
    // says so, when the option was given.
    void apply() const;

  private:
    bool enabled_ = false;
};

}  // namespace keldrow::cli::command
