#include "cli/CliKeldrowClientProducer.h"

#include "cli/CliServices.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/config/CliConnectionStore.h"
#include "client/KeldrowClient.h"
#include "client/KeldrowTlsTransport.h"
#include "client/tls/trust/TlsTrustContextFactory.h"

namespace keldrow::cli {

void CliKeldrowClientProducer::bind(CliServices& services) {
    services.bind<client::KeldrowTlsTransport>([](CliServices& s) {
        // The transport has a trust-context factory of its own; it holds no state.
        return std::make_unique<client::KeldrowTlsTransport>(s.get<config::CliConnectionStore>(),
                                                             client::tls::trust::TlsTrustContextFactory(),
                                                             connectTimeout);
    });
    services.bind<client::KeldrowClient>([](CliServices& s) {
        // Read here, not at start-up: a command that never calls the server never
        // checks the request time-out.
        const auto timeout = s.configuration().duration(config::keys::requestTimeout);
        return std::make_unique<client::KeldrowClient>(s.get<client::KeldrowTlsTransport>(), timeout);
    });
}

}  // namespace keldrow::cli
