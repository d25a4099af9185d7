#include "cli/config/CliBaseUrlPolicy.h"

#include <gtest/gtest.h>

#include "cli/failure/CliConfigurationException.h"
#include "util/UriReference.h"

namespace keldrow::cli::config {
namespace {

const std::string scheme = "Backend base URL must use http or https";
const std::string shape = "Backend base URL must contain a host and no user information or fragment";
const std::string plainHttp = "Plain HTTP is only allowed for localhost/loopback backend URLs";
const std::string invalid = "Invalid backend base URL";

TEST(CliBaseUrlPolicyTest, ReturnsTheTrimmedTextUnchanged) {
    struct Case {
        std::optional<std::string> given;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"  https://pki.example.com  ", "https://pki.example.com"},
        {"HTTPS://PKI.Example.com", "HTTPS://PKI.Example.com"},
        {"https://pki.example.com/api?x=1", "https://pki.example.com/api?x=1"},
        {"http://LOCALHOST:8080", "http://LOCALHOST:8080"},
        {"http://[::1]:15080", "http://[::1]:15080"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"https://pki.example.com:8443/", "https://pki.example.com:8443/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.given);
        EXPECT_EQ(CliBaseUrlPolicy::requireValid(c.given), c.expected);
    }
}

TEST(CliBaseUrlPolicyTest, RefusesWithTheMessageOfTheRuleBroken) {
    struct Case {
        std::optional<std::string> given;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::nullopt, scheme},
        {"   ", scheme},
        {"pki.example.com", scheme},
        {"ftp://pki.example.com", scheme},
        {"https://user@pki.example.com", shape},
        {"https://user:secret@pki.example.com", shape},
        {"https://pki.example.com/#top", shape},
        {"https:///path-only", shape},
        {"https://under_score.example", shape},
        {"http://127.0.0.2", plainHttp},
        {"http://pki.example.com", plainHttp},
        {"HTTP://h", plainHttp},
        {"https://pki example.com", invalid},
        {"https://pki.example.com/%zz", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("<absent>"));
        try {
            CliBaseUrlPolicy::requireValid(c.given);
            ADD_FAILURE() << "accepted";
        } catch (const failure::CliConfigurationException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.userMessage(), c.message);
        }
    }
}

TEST(CliBaseUrlPolicyTest, AnUnparsableUrlCarriesTheParseErrorAsCause) {
    try {
        CliBaseUrlPolicy::requireValid("https://pki example.com");
        FAIL() << "accepted";
    } catch (const failure::CliConfigurationException& e) {
        const std::exception_ptr cause = e.nested_ptr();
        ASSERT_NE(cause, nullptr);
        EXPECT_THROW(std::rethrow_exception(cause), util::UriSyntaxError);
    }
}

}  // namespace
}  // namespace keldrow::cli::config
