/*
 * Gives a command its CliCommandContext on first use and keeps it for later calls. An injected
 * context comes first, then the one from the services, and last a context built here that owns its
 * own store.
 */
#include "cli/config/CliCommandContextSupport.h"

#include "cli/CliServices.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "util/Text.h"

namespace keldrow::cli::config {

CliCommandContextSupport::~CliCommandContextSupport() = default;

// The context is only borrowed and must outlive this object. With a null one, the two injected
// texts still shape the fallback.
void CliCommandContextSupport::inject(Injected injected) {
    defaultBaseUrl_ = std::move(injected.defaultBaseUrl);
    cliHome_ = std::move(injected.cliHome);
    commandContext_ = injected.commandContext;
}

CliCommandContext& CliCommandContextSupport::context() {
    if (commandContext_ == nullptr && hasServices()) {
        const CliConfiguration& configuration = services().configuration();
        inject({configuration.text(keys::backendUrl), configuration.text(keys::cliHome),
                &services().get<CliCommandContext>()});
    }
    if (commandContext_ == nullptr) {
        // fallback_ owns the context that commandContext_ points to, so it must stay in place as
        // long as the pointer is used.
        fallback_ = fallbackContext(defaultBaseUrl_, cliHome_);
        commandContext_ = fallback_.get();
    }
    return *commandContext_;
}

std::unique_ptr<CliCommandContext> CliCommandContextSupport::fallbackContext(
    const std::optional<std::string>& defaultBaseUrl, const std::optional<std::string>& cliHome) {
    // A blank setting counts as absent: a blank home gives .keldrow-cli/config.json under the
    // user's home directory.
    const bool hasDefault = defaultBaseUrl && !util::isBlank(*defaultBaseUrl);
    const std::filesystem::path home = cliHome && !util::isBlank(*cliHome)
                                           ? std::filesystem::path(*cliHome)
                                           : std::filesystem::path(userHomeDirectory()) / ".keldrow-cli";
    return std::make_unique<CliCommandContext>(hasDefault ? *defaultBaseUrl : std::string(builtInBaseUrl),
                                               std::make_unique<CliConnectionStore>(home / "config.json"));
}

}  // namespace keldrow::cli::config
