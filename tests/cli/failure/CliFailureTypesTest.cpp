#include <gtest/gtest.h>

#include "cli/failure/CliUserMessageException.h"
#include "client/KeldrowHttpException.h"
#include "client/KeldrowUnavailableException.h"
#include "util/Errors.h"

namespace keldrow::cli::failure {
namespace {

using client::KeldrowClientException;
using client::KeldrowHttpException;
using client::KeldrowUnavailableException;

TEST(KeldrowUnavailableExceptionTest, MessageCountsAttempts) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Could not connect to the Keldrow server after 0 attempts."},
        {1, "Could not connect to the Keldrow server after 1 attempt."},
        {2, "Could not connect to the Keldrow server after 2 attempts."},
        {3, "Could not connect to the Keldrow server after 3 attempts."},
    };
    for (const auto& [attempts, message] : cases) {
        SCOPED_TRACE(attempts);
        const KeldrowUnavailableException failure(attempts, nullptr);
        EXPECT_EQ(failure.what(), message);
        EXPECT_EQ(failure.attempts(), attempts);
    }
}

TEST(KeldrowUnavailableExceptionTest, KeepsItsCauseAsANestedException) {
    const auto cause = std::make_exception_ptr(util::StateError("connection refused"));
    const KeldrowUnavailableException failure(3, cause);
    EXPECT_EQ(util::describeChain(failure),
              "keldrow::client::KeldrowUnavailableException: Could not connect to the Keldrow server after 3 "
              "attempts.\nCaused by: keldrow::util::StateError: connection refused");
}

TEST(KeldrowHttpExceptionTest, StoresValuesUnchanged) {
    const KeldrowHttpException failure("GET", "https://h.example:443/api/v1/x", 404, "abc", std::nullopt,
                                       std::nullopt);
    EXPECT_STREQ(failure.what(), "Keldrow server rejected the request with HTTP status 404");
    EXPECT_EQ(failure.method(), "GET");
    EXPECT_EQ(failure.statusCode(), 404);
    EXPECT_EQ(failure.correlationId(), "abc");
    EXPECT_FALSE(failure.errorCode());
    EXPECT_FALSE(failure.errorMessage());
    EXPECT_FALSE(util::causeOf(failure));
    EXPECT_EQ(dynamic_cast<const CliUserFacingFailure*>(static_cast<const std::exception*>(&failure)),
              nullptr);
}

TEST(CliUserMessageExceptionTest, FormsKeepWhatTheyAreGiven) {
    const CliUserMessageException plain("No session was saved.", CliFailureReason::USER_INPUT);
    EXPECT_EQ(plain.userMessage(), "No session was saved.");
    EXPECT_EQ(plain.reason(), CliFailureReason::USER_INPUT);
    EXPECT_TRUE(plain.expected());
    EXPECT_FALSE(plain.nextAction());
    EXPECT_FALSE(util::causeOf(plain));

    const CliUserMessageException hinted("Refused.", CliFailureReason::CONFLICT, "Run 'keldrow ca status'.");
    EXPECT_EQ(hinted.nextAction(), "Run 'keldrow ca status'.");

    const CliUserMessageException caused("Refused.", CliFailureReason::FILESYSTEM, "Next.",
                                         std::make_exception_ptr(util::ArgumentError("inner")));
    EXPECT_TRUE(util::causeOf(caused));
    EXPECT_EQ(caused.reason(), CliFailureReason::FILESYSTEM);
}

TEST(CliUserMessageExceptionTest, HasNoCauseWhenBuiltWhileHandlingAnother) {
    try {
        throw util::StateError("unrelated");
    } catch (const std::exception&) {
        const CliUserMessageException failure("Message.", CliFailureReason::INTERNAL);
        EXPECT_FALSE(util::causeOf(failure));
    }
}

struct DefaultsOnly : CliUserFacingFailure {
    CliFailureReason reason() const override { return CliFailureReason::CONFIGURATION; }
    std::string userMessage() const override { return "m"; }
};

TEST(CliUserFacingFailureTest, Defaults) {
    const DefaultsOnly failure;
    EXPECT_TRUE(failure.expected());
    EXPECT_FALSE(failure.nextAction());
}

TEST(CliFailureReasonTest, NamesAndOrder) {
    EXPECT_EQ(util::enumName(CliFailureReason::USER_INPUT), "USER_INPUT");
    EXPECT_EQ(static_cast<int>(CliFailureReason::INTERNAL), 10);
    EXPECT_EQ(util::enumName(CliFailureReason::CERTIFICATE_MATERIAL), "CERTIFICATE_MATERIAL");
}

TEST(DescribeChainTest, WalksThrowWithNested) {
    try {
        try {
            throw util::ArgumentError("inner");
        } catch (...) {
            std::throw_with_nested(util::StateError("outer"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(util::describeChain(e),
                  "keldrow::util::StateError: outer\nCaused by: keldrow::util::ArgumentError: inner");
    }
}

}  // namespace
}  // namespace keldrow::cli::failure
