#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command {

void CliScopedCommandSupport::declareSharedOptions(CliCommandDeclaration& declaration) {
    CliCommandSupport::declareSharedOptions(declaration);
    declaration.option(teamCode_, "--team-code", "Optional override: team code owning the PKI family")
        .hidden();
    declaration.option(environment_, "--environment", "Optional override: environment code").hidden();
}

// A run given a scope the rule refuses stores nothing, its base URL included.
void CliScopedCommandSupport::checkSharedOptions() const {
    config::CliCommandContext::requireScopeRule(teamCode_, environment_);
}

config::CliCommandContext::ResolvedScope CliScopedCommandSupport::resolveScope() {
    return context().resolveScope(teamCode_, environment_);
}

}  // namespace keldrow::cli::command
