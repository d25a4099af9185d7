#include "cli/CliKeldrowClientProducer.h"

#include <gtest/gtest.h>

#include "cli/CliServiceBindings.h"
#include "cli/CliServices.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/config/CliConnectionStore.h"
#include "client/KeldrowClient.h"
#include "client/KeldrowTlsTransport.h"

namespace keldrow::cli {
namespace {

config::CliConfiguration configurationWith(std::string timeout) {
    config::CliConfiguration::Sources sources;
    sources.builtIn.emplace(std::string(config::keys::requestTimeout), std::move(timeout));
    sources.builtIn.emplace(std::string(config::keys::preferencesPath), "/nonexistent/keldrow/config.json");
    return config::CliConfiguration(std::move(sources));
}

TEST(CliKeldrowClientProducerTest, BuildsOneClientOnFirstUse) {
    const auto configuration = configurationWith("60s");
    CliServices services(configuration);
    bindApplicationServices(services);
    EXPECT_FALSE(services.created<client::KeldrowClient>());
    auto& first = services.get<client::KeldrowClient>();
    EXPECT_EQ(&first, &services.get<client::KeldrowClient>());
    EXPECT_EQ(first.requestTimeout(), std::chrono::seconds(60));
    EXPECT_TRUE(services.created<config::CliConnectionStore>());
}

TEST(CliKeldrowClientProducerTest, ATooShortRequestTimeoutFailsWhenTheClientIsFirstNeeded) {
    const auto configuration = configurationWith("5s");
    CliServices services(configuration);
    bindApplicationServices(services);
    try {
        services.get<client::KeldrowClient>();
        ADD_FAILURE() << "built";
    } catch (const util::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "requestTimeout must be at least 10 seconds");
    }
    EXPECT_FALSE(services.created<client::KeldrowClient>());
}

}  // namespace
}  // namespace keldrow::cli
