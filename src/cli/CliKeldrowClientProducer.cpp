/*
 * Registers factories for the server client and the TLS services. Each factory fetches what it
 * depends on from the services object when it runs, so the order of the bindings does not matter
 * and nothing is built during `bind`. The client leads to the transport, and both the transport
 * and the enrollment service lead to the connection store, which is not bound here.
 */
#include "cli/CliKeldrowClientProducer.h"

#include "cli/CliServices.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/config/CliConnectionStore.h"
#include "client/KeldrowClient.h"
#include "client/KeldrowTlsTransport.h"
#include "client/tls/certificate/PublicCertificatePemLoader.h"
#include "client/tls/discovery/CertificateDiscovery.h"
#include "client/tls/enrollment/TofuEnrollmentService.h"
#include "client/tls/trust/TlsTrustContextFactory.h"
#include "client/tls/validation/TlsServerValidator.h"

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
    // Separate from the factory inside the transport: this one is given a PEM certificate loader.
    services.bind<client::tls::trust::TlsTrustContextFactory>([](CliServices&) {
        return std::make_unique<client::tls::trust::TlsTrustContextFactory>(
            std::make_shared<client::tls::certificate::PublicCertificatePemLoader>());
    });
    // The validator and the discovery below share the 5 second handshake limit; the transport's
    // connects have 4 seconds.
    services.bind<client::tls::validation::TlsServerValidator>([](CliServices&) {
        return std::make_unique<client::tls::validation::TlsServerValidator>(handshakeTimeout);
    });
    services.bind<client::tls::discovery::CertificateDiscovery>([](CliServices&) {
        return std::make_unique<client::tls::discovery::CertificateDiscovery>(handshakeTimeout);
    });
    // Asking for the enrollment service also builds the discovery if no command has used it yet.
    services.bind<client::tls::enrollment::TofuEnrollmentService>([](CliServices& s) {
        return std::make_unique<client::tls::enrollment::TofuEnrollmentService>(
            s.get<client::tls::discovery::CertificateDiscovery>(), s.get<config::CliConnectionStore>());
    });
}

}  // namespace keldrow::cli
