/*
 * Adds a team code and an environment to the server commands and remembers the scope a run
 * resolved. A follow-up command then names these values where a plain run would resolve others.
 * Until resolveScope has run, a printed command carries only what the base class adds.
 */
#include "cli/command/CliScopedCommandSupport.h"

#include "cli/config/CliSettingChain.h"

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
    // Each call resolves anew and replaces the remembered scope; the caller receives a copy.
    return scope_.emplace(context().resolveScope(teamCode_, environment_));
}

util::PrintedCommand CliScopedCommandSupport::printedCommand(std::string_view words) {
    util::PrintedCommand command = CliCommandSupport::printedCommand(words);
    if (!scope_) {
        return command;
    }
    // What a run without the option would resolve for the origin now; nothing
    // when the store cannot tell.
    std::optional<config::CliConnectionProfile> stored;
    try {
        // An empty profile means that nothing is stored for the origin, so the default value
        // applies. This differs from an empty optional, which means that the connections could not
        // be read.
        stored = config::CliConnectionProfile::empty();
        for (const auto& [origin, profile] : context().connections()) {
            if (origin == scope_->origin) {
                stored = profile;
            }
        }
    } catch (const std::exception&) {
        stored.reset();
    }
    const auto add = [&](std::string_view option, const std::string& value, config::CliSettingSource source,
                         const std::optional<std::string>& kept) {
        const auto resolved = kept ? config::CliSettingChain::present(*kept) : std::nullopt;
        // With nothing stored for the origin, a value equal to defaultScopeValue counts as the
        // same and needs no option unless it was typed. If the connections could not be read, this
        // is false and the option is printed.
        const bool same =
            stored && resolved.value_or(std::string(config::CliCommandContext::defaultScopeValue)) == value;
        // A value given on the command line is repeated even when the stored one matches, so the
        // printed command does not depend on the store for it.
        if (source == config::CliSettingSource::COMMAND_LINE || !same) {
            command.option(option, value);
        }
    };
    add("--team-code", scope_->teamCode, scope_->teamSource, stored ? stored->teamCode() : std::nullopt);
    add("--environment", scope_->environment, scope_->environmentSource,
        stored ? stored->environment() : std::nullopt);
    return command;
}

}  // namespace keldrow::cli::command
