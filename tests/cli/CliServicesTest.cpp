/*
 * Checks that CliServices makes a service on first request, hands out the same object afterwards
 * and ends services in reverse order. The sample services add to a shared event list when they are
 * made and ended, and the list is emptied before each test.
 */
#include "cli/CliServices.h"

#include <gtest/gtest.h>

namespace keldrow::cli {
namespace {

std::vector<std::string> events;

struct Clock {
    Clock() { events.push_back("clock made"); }
    ~Clock() { events.push_back("clock ended"); }
};

struct Store {
    // Asking for the clock here makes it first, so it is also ended last and the reference stays
    // valid for the store's whole life.
    explicit Store(CliServices& services) : clock(services.get<Clock>()) { events.push_back("store made"); }
    ~Store() { events.push_back("store ended"); }
    Clock& clock;
};

struct Transport {
    virtual ~Transport() = default;
    virtual std::string name() const = 0;
};
struct FakeTransport final : Transport {
    std::string name() const override { return "fake"; }
};

struct Loop {
    // Asks for itself while still being built; without the refusal this would recurse without end.
    explicit Loop(CliServices& services) { services.get<Loop>(); }
};

class CliServicesTest : public ::testing::Test {
  protected:
    void SetUp() override { events.clear(); }
    config::CliConfiguration configuration{config::CliConfiguration::Sources{}};
};

TEST_F(CliServicesTest, MakesEachServiceOnceOnFirstUseAndEndsThemInReverse) {
    {
        CliServices services(configuration);
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(services.created<Store>());
        Store& store = services.get<Store>();
        EXPECT_EQ(&services.get<Store>(), &store);
        EXPECT_EQ(&services.get<Clock>(), &store.clock);
        EXPECT_EQ(events, (std::vector<std::string>{"clock made", "store made"}));
        services.stop();
        EXPECT_EQ(events,
                  (std::vector<std::string>{"clock made", "store made", "store ended", "clock ended"}));
        EXPECT_FALSE(services.created<Clock>());
    }
    // The destructor ran after stop(), and still four events means nothing was ended twice.
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(CliServicesTest, BindsInterfacesAndRefusesCycles) {
    CliServices services(configuration);
    services.bind<Transport, FakeTransport>();
    EXPECT_EQ(services.get<Transport>().name(), "fake");
    EXPECT_THROW(services.get<Loop>(), util::StateError);
    EXPECT_FALSE(services.created<Loop>());
}

}  // namespace
}  // namespace keldrow::cli
