#include "cli/failure/CliConfirmedChangeException.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/FakeConsole.h"
#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "support/LogCapture.h"
#include "util/Errors.h"
#include "util/Log.h"

namespace keldrow::cli::failure {
namespace {

const CliConfirmedChange issued{
    .change = "The server issued leaf certificate 3f2c6a8e-5b1d-4c7a-9e0f-1a2b3c4d5e6f",
    .unfinished = "its artifacts were not saved",
    .nextAction =
        "Run `keldrow cert artifact --issuance-id 3f2c6a8e-5b1d-4c7a-9e0f-1a2b3c4d5e6f` to download them "
        "again.",
    .reason = CliFailureReason::CERTIFICATE_MATERIAL,
};

TEST(CliConfirmedChangeExceptionTest, TheSinkNamesTheChangeAndLogsTheLocalFailureBesideIt) {
    const std::string category = "keldrow.cli.command.cert.SampleCommand";
    struct Case {
        std::string name;
        std::exception_ptr local;
        std::string message;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"a plain error keeps its message in the log",
         std::make_exception_ptr(
             util::ArgumentError("leaf artifact output directory already exists: /o/leaf-x")),
         "The server issued leaf certificate 3f2c6a8e-5b1d-4c7a-9e0f-1a2b3c4d5e6f, but its artifacts were "
         "not "
         "saved. The cause is in the log under this correlation id.",
         "CERTIFICATE_MATERIAL"},
        {"a user-facing failure is shown too, with its reason",
         std::make_exception_ptr(CliUserMessageException("Refusing to overwrite existing file: /o/x",
                                                         CliFailureReason::FILESYSTEM, "Use another path.")),
         "The server issued leaf certificate 3f2c6a8e-5b1d-4c7a-9e0f-1a2b3c4d5e6f, but its artifacts were "
         "not "
         "saved. Refusing to overwrite existing file: /o/x",
         "FILESYSTEM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldrow::testing::ConsoleCapture capture;
        const keldrow::testing::LogCapture log(category);
        console::CliUx::failGracefully("Leaf generation failed",
                                       CliConfirmedChangeException::against(issued, c.local),
                                       *util::logger(category));

        std::smatch shown;
        const std::string err = capture.console.err();
        ASSERT_TRUE(std::regex_match(err, shown, std::regex(R"((.*) \[correlationId=([0-9a-f-]{36})\]\n)")))
            << err;
        EXPECT_EQ(shown[1], c.message);
        // The Parts' sentence that nothing was confirmed is not said.
        EXPECT_EQ(err.find("No certificate or lifecycle change was confirmed"), std::string::npos);
        EXPECT_EQ(capture.console.out(), "\nNext: " + issued.nextAction + "\n");

        const std::string logged = log.text();
        EXPECT_TRUE(logged.starts_with("error cli operation failed: action=Leaf generation failed reason=" +
                                       c.reason + " correlationId=" + std::string(shown[2]) + "\n"))
            << logged;
        EXPECT_NE(logged.find(issued.change + ", but its artifacts were not saved"), std::string::npos);
        std::string local;
        try {
            std::rethrow_exception(c.local);
        } catch (const std::exception& failure) {
            local = failure.what();
        }
        EXPECT_NE(logged.find("Caused by: "), std::string::npos);
        EXPECT_NE(logged.find(local), std::string::npos);
    }
}

TEST(CliConfirmedChangeExceptionTest, WithoutAConfirmedChangeTheFailureIsHandedOnUnchanged) {
    const auto local = std::make_exception_ptr(util::StateError("Unable to extract leaf artifact ZIP"));
    EXPECT_EQ(CliConfirmedChangeException::against(std::nullopt, local), local);
}

}  // namespace
}  // namespace keldrow::cli::failure
