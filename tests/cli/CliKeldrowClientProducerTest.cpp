/*
 * Checks how the client and the TLS services are made from the bound services. Each test builds a
 * configuration, creates a CliServices from it, binds the application services and then asks for a
 * type with get(); created() tells whether something exists without making it. The request
 * time-out is what separates the cases, since the client checks it while being built and the TLS
 * services do without it.
 */
#include "cli/CliKeldrowClientProducer.h"

#include <gtest/gtest.h>

#include "cli/CliServiceBindings.h"
#include "cli/CliServices.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/config/CliConnectionStore.h"
#include "client/KeldrowClient.h"
#include "client/KeldrowTlsTransport.h"
#include "client/tls/discovery/CertificateDiscovery.h"
#include "client/tls/enrollment/TofuEnrollmentService.h"
#include "client/tls/trust/TlsTrustContextFactory.h"
#include "client/tls/validation/TlsServerValidator.h"

namespace keldrow::cli {
namespace {

config::CliConfiguration configurationWith(std::string timeout) {
    config::CliConfiguration::Sources sources;
    sources.builtIn.emplace(std::string(config::keys::requestTimeout), std::move(timeout));
    // The path does not exist, so preferences saved on the machine that runs the tests cannot
    // change the result.
    sources.builtIn.emplace(std::string(config::keys::preferencesPath), "/nonexistent/keldrow/config.json");
    return config::CliConfiguration(std::move(sources));
}

TEST(CliKeldrowClientProducerTest, BuildsOneClientOnFirstUse) {
    const auto configuration = configurationWith("60s");
    CliServices services(configuration);
    bindApplicationServices(services);
    // Binding only registers how things are made; the client appears with the first get().
    EXPECT_FALSE(services.created<client::KeldrowClient>());
    auto& first = services.get<client::KeldrowClient>();
    EXPECT_EQ(&first, &services.get<client::KeldrowClient>());
    EXPECT_EQ(first.requestTimeout(), std::chrono::seconds(60));
    // Nobody asked for the store here: it was made on the way to the client.
    EXPECT_TRUE(services.created<config::CliConnectionStore>());
}

TEST(CliKeldrowClientProducerTest, ATooShortRequestTimeoutFailsWhenTheClientIsFirstNeeded) {
    const auto configuration = configurationWith("5s");
    CliServices services(configuration);
    bindApplicationServices(services);
    // Caught by hand because the message is checked as well as the type; ADD_FAILURE covers the
    // case where nothing is thrown.
    try {
        services.get<client::KeldrowClient>();
        ADD_FAILURE() << "built";
    } catch (const util::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "requestTimeout must be at least 10 seconds");
    }
    // A construction that throws must not leave the client marked as created.
    EXPECT_FALSE(services.created<client::KeldrowClient>());
}

TEST(CliKeldrowClientProducerTest, TheTlsServicesAreMadeOnFirstUseWithoutTheClient) {
    // A request time-out the client would refuse: the tls services never read it.
    const auto configuration = configurationWith("5s");
    CliServices services(configuration);
    bindApplicationServices(services);
    auto& enrollment = services.get<client::tls::enrollment::TofuEnrollmentService>();
    EXPECT_EQ(&enrollment, &services.get<client::tls::enrollment::TofuEnrollmentService>());
    // Asking for the enrollment service alone brings discovery and the connection store into
    // being.
    EXPECT_TRUE(services.created<client::tls::discovery::CertificateDiscovery>());
    EXPECT_TRUE(services.created<config::CliConnectionStore>());
    EXPECT_EQ(services.get<client::tls::discovery::CertificateDiscovery>().handshakeTimeout(),
              std::chrono::seconds(5));
    EXPECT_EQ(services.get<client::tls::validation::TlsServerValidator>().handshakeTimeout(),
              std::chrono::seconds(5));
    services.get<client::tls::trust::TlsTrustContextFactory>();
    EXPECT_FALSE(services.created<client::KeldrowClient>());
    EXPECT_FALSE(services.created<client::KeldrowTlsTransport>());
}

}  // namespace
}  // namespace keldrow::cli
