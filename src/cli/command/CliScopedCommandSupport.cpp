#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command {

void CliScopedCommandSupport::declareSharedOptions(CliCommandDeclaration& declaration) {
    CliCommandSupport::declareSharedOptions(declaration);
    declaration.option(teamCode_, "--team-code", "Optional override: team code owning the PKI family")
        .hidden();
    declaration.option(environment_, "--environment", "Optional override: environment code").hidden();
}

config::CliCommandContext::ResolvedScope CliScopedCommandSupport::resolveScope() {
    return context().resolveScope(teamCode_, environment_);
}

}  // namespace keldrow::cli::command
