#include "cli/CliServiceBindings.h"

#include "cli/CliKeldrowClientProducer.h"
#include "cli/CliServices.h"
#include "cli/config/CliCommandContext.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/config/CliConnectionStore.h"
#include "cli/session/TokenSessionStore.h"
#include "util/Clock.h"

namespace keldrow::cli {

void bindApplicationServices(CliServices& services) {
    services.bind<config::CliConnectionStore>([](CliServices& s) {
        return std::make_unique<config::CliConnectionStore>(config::CliConnectionStore::forConfiguredPath(
            s.configuration().text(config::keys::preferencesPath).value_or("")));
    });
    services.bind<config::CliCommandContext>([](CliServices& s) {
        return std::make_unique<config::CliCommandContext>(s.configuration().text(config::keys::backendUrl),
                                                           s.get<config::CliConnectionStore>());
    });
    services.bind<session::TokenSessionStore>([](CliServices& s) {
        const std::string path = s.configuration()
                                     .text(config::keys::sessionPath)
                                     .value_or(s.configuration().text(config::keys::userHome).value_or("") +
                                               "/.keldrow-cli/session.json");
        return std::make_unique<session::TokenSessionStore>(path, util::Clock::system());
    });
    CliKeldrowClientProducer::bind(services);
}

}  // namespace keldrow::cli
