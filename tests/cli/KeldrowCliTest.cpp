#include "cli/KeldrowCli.h"

#include <gtest/gtest.h>

#include "cli/CliServices.h"
#include "cli/FakeConsole.h"
#include "cli/KeldrowCommandLineFactory.h"

namespace keldrow::cli {
namespace {

class KeldrowCliTest : public ::testing::Test {
  protected:
    int execute(std::vector<std::string> arguments, config::CliConfiguration::Sources sources) {
        const config::CliConfiguration configuration(std::move(sources));
        CliServices services(configuration);
        return KeldrowCommandLineFactory::create().execute(std::move(arguments), services);
    }
    static config::CliConfiguration::Sources withVersion(std::optional<std::string> version) {
        config::CliConfiguration::Sources sources;
        if (version) {
            sources.builtIn["keldrow.application.version"] = *version;
        }
        return sources;
    }
    testing::ConsoleCapture capture;
};

TEST_F(KeldrowCliTest, AloneItPrintsTheVersionAndWhereToStart) {
    capture.withEmoji();
    EXPECT_EQ(execute({}, withVersion("1.0.0-57")), 0);
    EXPECT_EQ(capture.console.out(),
              "\U0001F58A\uFE0F  Keldrow CLI version 1.0.0-57\n"
              "\U0001F58A\uFE0F  Use: keldrow me, keldrow auth device, keldrow users, keldrow tls "
              "show|tofu|trust-store|replace|forget, keldrow ca status\n");
}

TEST_F(KeldrowCliTest, VersionLineAndItsFallback) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> configured;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"version"}, "1.0.0-57", "1.0.0-57\n"},
        {{"version"}, std::nullopt, "unknown\n"},
        {{"-V"}, "1.0.0-57", "1.0.0-57\n"},
        {{"--version"}, std::nullopt, "unknown\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.configured.value_or("<none>"));
        capture.console.clear();
        EXPECT_EQ(execute(c.arguments, withVersion(c.configured)), 0);
        EXPECT_EQ(capture.console.out(), c.out);
        EXPECT_EQ(capture.console.err(), "");
    }
}

TEST_F(KeldrowCliTest, TheTreeHoldsOnlyCommandsThatExist) {
    const CliCommandLine commandLine = KeldrowCommandLineFactory::create();
    const CliCommandNode& root = commandLine.root();
    EXPECT_EQ(root.name(), "keldrow");
    EXPECT_EQ(root.description(), "TLS trust, authentication, and certificate management CLI");
    EXPECT_TRUE(root.runnable());
    for (const auto& child : root.subcommands()) {
        SCOPED_TRACE(child->name());
        EXPECT_TRUE(child->runnable() || !child->subcommands().empty()) << "no empty placeholder groups";
    }
    const CliCommandNode* version = root.subcommand("version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->description(), "Show the CLI version");
    EXPECT_TRUE(version->parameters().empty());
}

}  // namespace
}  // namespace keldrow::cli
