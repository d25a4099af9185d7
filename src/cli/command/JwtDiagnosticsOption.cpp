/*
 * Binds the `--diag` flag and passes it on to the token validator through a static call, so
 * apply() has to run before the first token is verified to cover the whole command.
 */
#include "cli/command/JwtDiagnosticsOption.h"

#include "cli/console/CliUx.h"
#include "cli/session/JwtAccessTokenValidator.h"

namespace keldrow::cli::command {

void JwtDiagnosticsOption::declare(CliCommandDeclaration& declaration) {
    declaration.flag(enabled_, "--diag", "Enable JWT diagnostics for this command run");
}

void JwtDiagnosticsOption::apply() const {
    if (enabled_) {
        session::JwtAccessTokenValidator::enableDiagnosticsForRun();
        console::CliUx::warn("JWT diagnostics enabled for this command run (--diag)");
    }
}

}  // namespace keldrow::cli::command
