#include "cli/CliServiceBindings.h"

#include "cli/CliKeldrowClientProducer.h"
#include "cli/CliServices.h"
#include "cli/config/CliCommandContext.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/config/CliConnectionStore.h"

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
    CliKeldrowClientProducer::bind(services);
}

}  // namespace keldrow::cli
