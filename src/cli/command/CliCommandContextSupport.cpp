/*
 * Chooses the settings context a command works with: an injected one first, then that of the
 * running process, then a fallback built from the defaults. The choice is kept in one pointer, so
 * later calls return the same object.
 */
#include "cli/command/CliCommandContextSupport.h"

#include "cli/CliServices.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "util/Text.h"

namespace keldrow::cli::command {

CliCommandContextSupport::~CliCommandContextSupport() = default;

// Overwrites all three fields, so an absent value clears an earlier one, and a null context leaves
// the choice to context().
void CliCommandContextSupport::inject(Injected injected) {
    defaultBaseUrl_ = std::move(injected.defaultBaseUrl);
    cliHome_ = std::move(injected.cliHome);
    commandContext_ = injected.commandContext;
}

config::CliCommandContext& CliCommandContextSupport::context() {
    if (commandContext_ == nullptr && hasServices()) {
        const config::CliConfiguration& configuration = services().configuration();
        inject({configuration.text(config::keys::backendUrl), configuration.text(config::keys::cliHome),
                &services().get<config::CliCommandContext>()});
    }
    if (commandContext_ == nullptr) {
        // fallback_ owns the object and commandContext_ only points to it, so both must stay in
        // this command together.
        fallback_ = fallbackContext(defaultBaseUrl_, cliHome_);
        commandContext_ = fallback_.get();
    }
    return *commandContext_;
}

// Blank strings count as absent. A cliHome of "/srv/k" gives /srv/k/config.json, while " " gives
// .keldrow-cli/config.json under the user's home.
std::unique_ptr<config::CliCommandContext> CliCommandContextSupport::fallbackContext(
    const std::optional<std::string>& defaultBaseUrl, const std::optional<std::string>& cliHome) {
    const bool hasDefault = defaultBaseUrl && !util::isBlank(*defaultBaseUrl);
    const std::filesystem::path home =
        cliHome && !util::isBlank(*cliHome)
            ? std::filesystem::path(*cliHome)
            : std::filesystem::path(config::userHomeDirectory()) / ".keldrow-cli";
    return std::make_unique<config::CliCommandContext>(
        hasDefault ? *defaultBaseUrl : std::string(config::builtInBackendUrl),
        std::make_unique<config::CliConnectionStore>(home / "config.json"));
}

}  // namespace keldrow::cli::command
