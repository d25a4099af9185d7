/*
 * Saves the given preferences through the command context, then reads the stored connections back
 * and prints the profile of the origin that is now effective. The rows therefore show what the
 * context holds, not what was typed. The check, the save and the read-back share one failure
 * report.
 */
#include "cli/command/ConfigSetCommand.h"

#include "cli/CliServices.h"
#include "cli/config/CliCommandContext.h"
#include "cli/console/CliUx.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command {

namespace {

// Blank text counts as not given, so `--team-code " "` alone is refused like a run without
// options.
bool supplied(const std::optional<std::string>& value) {
    return value && !util::isBlank(*value);
}

}  // namespace

void ConfigSetCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(baseUrl_, "--base-url", "Backend base URL");
    declaration.option(teamCode_, "--team-code", "Default team code");
    declaration.option(environment_, "--environment", "Default environment code");
}

void ConfigSetCommand::run() {
    try {
        if (!supplied(baseUrl_) && !supplied(teamCode_) && !supplied(environment_)) {
            throw util::ArgumentError("Provide at least one of --base-url, --team-code, or --environment");
        }
        auto& context = services().get<config::CliCommandContext>();
        context.setPreferences(baseUrl_, teamCode_, environment_);
        console::CliUx::success("CLI preferences saved");
        console::CliUx::row("file", context.preferencesPath());

        // Resolved after the save and without an override, so the lookup below starts from the
        // base URL that a command without `--base-url` would get.
        const std::string effective = context.resolveBaseUrl(std::nullopt).value();
        for (const auto& [origin, profile] : context.connections()) {
            // Origins are matched by their text; when none equals the effective base URL, no
            // profile rows are printed.
            if (origin.toString() != effective) {
                continue;
            }
            console::CliUx::row("origin", origin.toString());
            console::CliUx::row("teamCode", profile.teamCode());
            console::CliUx::row("environment", profile.environment());
            console::CliUx::row("tlsTrustMode",
                                console::CliUx::humanStatus(util::enumName(profile.tlsTrustMode())));
            break;
        }
    } catch (...) {
        console::CliUx::failGracefully("CLI preference update failed", std::current_exception(),
                                       *util::logger("keldrow.cli.command.ConfigSetCommand"));
    }
}

}  // namespace keldrow::cli::command
