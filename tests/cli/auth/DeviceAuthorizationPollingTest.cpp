/*
 * Checks when the device flow polls, when it stops and what it then says, all on a fake clock so
 * that no test really waits. The polling object and the stub client share that clock: the waits of
 * the one move it, and the other notes the time of each poll before it answers from a script. A
 * test sets the script, runs one flow to its end, then compares the poll times with the expected
 * seconds. Tests that run several flows reset the recorded times and, where the clock has moved,
 * the starting point.
 */
#include "cli/auth/DeviceAuthorizationPolling.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <variant>

#include "cli/FakeConsole.h"
#include "cli/failure/CliUserMessageException.h"
#include "client/KeldrowUnavailableException.h"
#include "support/FakeClock.h"
#include "support/ScriptedTransport.h"

namespace keldrow::cli::auth {
namespace {

using namespace std::chrono_literals;
using client::KeldrowClient;
using Poll = KeldrowClient::DeviceTokenPollResult;

// A token endpoint that answers from a script and notes when, on the test's
// clock, each poll arrived.
class PollingClient final : public KeldrowClient {
  public:
    PollingClient(client::KeldrowHttpTransport& transport, const keldrow::testing::FakeClock& clock)
        : KeldrowClient(transport, 60s), clock_(clock) {}

    // Const like the method it overrides, which is why the script and the recorded times are
    // mutable. The time is noted first, so polls that throw are counted too.
    Poll exchangeDeviceCode(const client::BaseUrl&, std::string_view clientId,
                            const util::SecretString& deviceCode) const override {
        polledAt.push_back(clock_.steadyNow());
        EXPECT_EQ(clientId, "keldrow-cli");
        EXPECT_EQ(deviceCode.reveal(), "device-code-1");
        // An exhausted script answers "pending" for good, so a flow without a final answer can end
        // only at its deadline.
        if (script.empty()) {
            return pending();
        }
        // Copied and removed before it is acted on, so an answer that throws is used up as well.
        auto next = script.front();
        script.pop_front();
        // An exception in the script stands for a poll that got no usable answer from the server.
        if (auto* failure = std::get_if<std::exception_ptr>(&next)) {
            std::rethrow_exception(*failure);
        }
        return std::get<Poll>(next);
    }

    static Poll pending() { return error("authorization_pending"); }
    // The status matters only where a code has no message of its own and the text quotes the HTTP
    // status.
    static Poll error(std::string code, int status = 400) {
        return Poll{std::nullopt, client::OAuthErrorResponse{std::move(code), "said the server"}, status};
    }
    static Poll granted() {
        client::AuthTokenResponse tokens;
        tokens.accessToken = util::SecretString("access");
        return Poll{tokens, std::nullopt, 200};
    }

    mutable std::deque<std::variant<Poll, std::exception_ptr>> script;
    mutable std::vector<std::chrono::steady_clock::time_point> polledAt;

  private:
    // Has to be the clock the polling object waits on, or the recorded times would not move.
    const keldrow::testing::FakeClock& clock_;
};

class DeviceAuthorizationPollingTest : public ::testing::Test {
  protected:
    // The fields are filled by position, and the last two have the same type: swapping expiry and
    // interval would still compile.
    client::DeviceAuthorizationStartResponse start(std::int64_t expiresIn, std::int64_t interval) {
        return {util::SecretString("device-code-1"),    "ABCD-EFGH", "https://h/device",
                "https://h/device?user_code=ABCD-EFGH", expiresIn,   interval};
    }

    client::AuthTokenResponse wait(std::int64_t expiresIn, std::int64_t interval) {
        return polling.waitForDeviceTokens("https://h", "keldrow-cli", start(expiresIn, interval));
    }

    // Runs a flow that must end without tokens and returns its message. The stop has to be a
    // user-facing one with no cause attached; if tokens arrive instead, the test fails and the
    // result is empty.
    std::string stopMessage(std::int64_t expiresIn, std::int64_t interval) {
        try {
            wait(expiresIn, interval);
        } catch (const failure::CliUserMessageException& stopped) {
            EXPECT_EQ(stopped.reason(), failure::CliFailureReason::USER_INPUT);
            EXPECT_EQ(util::causeOf(stopped), nullptr);
            return stopped.what();
        }
        ADD_FAILURE() << "the flow did not stop";
        return {};
    }

    // Seconds between the start of polling and each poll.
    std::vector<double> pollTimes() const {
        // Counted from `begin`, so a second flow in the same test needs a fresh `begin` once the
        // clock has moved.
        std::vector<double> times;
        for (const auto at : client.polledAt) {
            times.push_back(std::chrono::duration<double>(at - begin).count());
        }
        return times;
    }

    testing::ConsoleCapture capture;
    // Declared ahead of the client, the polling object and `begin`, since members are initialised
    // in this order and those three use it.
    keldrow::testing::FakeClock clock;
    keldrow::testing::ScriptedTransport transport;
    PollingClient client{transport, clock};
    DeviceAuthorizationPolling polling{client, clock};
    std::chrono::steady_clock::time_point begin = clock.steadyNow();
};

TEST_F(DeviceAuthorizationPollingTest, PollsAtOnceThenAfterEachInterval) {
    // The first poll goes out at 0 s without a wait; only then does each pending answer cost one
    // interval.
    client.script = {PollingClient::pending(), PollingClient::pending(), PollingClient::granted()};
    EXPECT_EQ(wait(600, 3).accessToken->reveal(), "access");
    EXPECT_EQ(pollTimes(), (std::vector<double>{0, 3, 6}));
}

TEST_F(DeviceAuthorizationPollingTest, WaitsAtLeastOneSecond) {
    // Zero and negative intervals are raised to one second; unraised, they would poll again
    // without any pause.
    for (const std::int64_t interval : {0, -5}) {
        client.polledAt.clear();
        client.script = {PollingClient::pending(), PollingClient::granted()};
        // The flow before this one has moved the clock by a second, so the starting point is taken
        // anew.
        begin = clock.steadyNow();
        wait(600, interval);
        EXPECT_EQ(pollTimes(), (std::vector<double>{0, 1})) << interval;
    }
}

TEST_F(DeviceAuthorizationPollingTest, SlowDownAddsFiveSecondsForTheRestOfTheFlow) {
    // Starting from 2 s, the first slow_down makes the interval 7: polls at 0, 7 and 14. The
    // second makes it 12: polls at 26 and 38. The pending answers in between show that the longer
    // interval stays.
    client.script = {PollingClient::error("slow_down"), PollingClient::pending(),
                     PollingClient::error("slow_down"), PollingClient::pending(), PollingClient::granted()};
    wait(600, 2);
    EXPECT_EQ(pollTimes(), (std::vector<double>{0, 7, 14, 26, 38}));
    const std::string out = capture.console.out();
    EXPECT_NE(out.find("Server asked to slow down; increasing poll interval to 7s\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Server asked to slow down; increasing poll interval to 12s\n"), std::string::npos)
        << out;
}

TEST_F(DeviceAuthorizationPollingTest, TheDeadlineIsStrict) {
    const std::string timedOut =
        "Device authorization timed out before approval. Re-run 'keldrow auth device' to start a new "
        "approval.";
    // no time at all: not a single poll
    EXPECT_EQ(stopMessage(0, 1), timedOut);
    // An expiry in the past is treated like one of zero seconds.
    EXPECT_EQ(stopMessage(-1, 1), timedOut);
    EXPECT_TRUE(client.polledAt.empty());
    // polls at 0, 5 and 10 s; the wait after the third reaches the deadline of 15 s
    // and ends the flow there, without a poll at the deadline itself
    EXPECT_EQ(stopMessage(15, 5), timedOut);
    // `begin` needs no reset here, as the two flows before took no time on the clock.
    EXPECT_EQ(pollTimes(), (std::vector<double>{0, 5, 10}));
    EXPECT_EQ(clock.steadyNow() - begin, 15s);
}

TEST_F(DeviceAuthorizationPollingTest, AWaitBeyondTheDeadlineEndsAtIt) {
    // The slow_down turns the interval of 1 s into 6 s, longer than the 4 s the flow has, so the
    // wait is cut to 4 s.
    client.script = {PollingClient::error("slow_down")};
    EXPECT_NE(stopMessage(4, 1).find("timed out"), std::string::npos);
    EXPECT_EQ(pollTimes(), (std::vector<double>{0}));
    EXPECT_EQ(clock.steadyNow() - begin, 4s);

    // An interval too long to count in nanoseconds is cut at the deadline all
    // the same, after a slow_down too.
    for (const auto& [interval, answer] :
         {std::pair{std::numeric_limits<std::int64_t>::max(), PollingClient::pending()},
          std::pair{std::int64_t{10'000'000'000}, PollingClient::pending()},
          std::pair{std::numeric_limits<std::int64_t>::max(), PollingClient::error("slow_down")}}) {
        // 10'000'000'000 s are 10^19 ns, above the 64-bit signed maximum of about 9.2 * 10^18. The
        // largest int64 also leaves no room for the 5 s a slow_down adds, so the sum itself must
        // not overflow.
        SCOPED_TRACE(interval);
        client.polledAt.clear();
        // After this one answer the client would go on with "pending", but the single recorded
        // time shows that it is not asked again.
        client.script = {answer};
        begin = clock.steadyNow();
        EXPECT_NE(stopMessage(600, interval).find("timed out"), std::string::npos);
        EXPECT_EQ(pollTimes(), (std::vector<double>{0}));
        EXPECT_EQ(clock.steadyNow() - begin, 600s);
    }
}

TEST_F(DeviceAuthorizationPollingTest, FinalAnswersStopWithTheirMessage) {
    struct Case {
        Poll answer;
        std::string message;
    };
    // Three codes have a message of their own; the others share one that quotes the HTTP status,
    // as 401 for invalid_client shows.
    const Case cases[] = {
        {PollingClient::error("access_denied"),
         "Device authorization was denied. Re-run 'keldrow auth device' to start a new approval."},
        {PollingClient::error("expired_token"),
         "Device authorization expired before approval. Re-run 'keldrow auth device' to start a new "
         "approval."},
        {PollingClient::error("device_flow_superseded"),
         "This device request was replaced by a newer authentication. Run 'keldrow auth device' again."},
        {PollingClient::error("invalid_grant"),
         "Device authorization was rejected by the server (HTTP 400). Re-run 'keldrow auth device' to start "
         "a new "
         "approval."},
        {PollingClient::error("invalid_client", 401),
         "Device authorization was rejected by the server (HTTP 401). Re-run 'keldrow auth device' to start "
         "a new "
         "approval."},
        // codes are compared exactly
        {PollingClient::error("Access_Denied"),
         "Device authorization was rejected by the server (HTTP 400). Re-run 'keldrow auth device' to start "
         "a new "
         "approval."},
    };
    for (const Case& c : cases) {
        client.polledAt.clear();
        // The grant behind the final answer is bait: a flow that polled on would get tokens, and
        // stopMessage would report that it did not stop.
        client.script = {PollingClient::pending(), c.answer, PollingClient::granted()};
        EXPECT_EQ(stopMessage(600, 1), c.message);
        EXPECT_EQ(client.polledAt.size(), 2u);
    }
}

TEST_F(DeviceAuthorizationPollingTest, AFailedPollIsAnUnexpectedFailure) {
    // Returns the message of the internal error that a single odd answer leads to. A user-facing
    // stop is reported as a failure, because nothing the server decided has ended the flow.
    const auto failureOf = [&](std::variant<Poll, std::exception_ptr> answer) -> std::string {
        client.script = {answer};
        try {
            wait(600, 1);
        } catch (const failure::CliUserMessageException&) {
            ADD_FAILURE() << "a failed poll must not read as the server's verdict";
        } catch (const util::StateError& failed) {
            return failed.what();
        }
        return "no failure";
    };
    // The client's own exception does not come through; the caller sees a fixed message in its
    // place.
    EXPECT_EQ(failureOf(std::make_exception_ptr(client::KeldrowUnavailableException(1, nullptr))),
              "Device flow exchange failed");
    // An error body without a code names no verdict, so it is not given the "rejected by the
    // server" text that an unknown code gets.
    EXPECT_EQ(failureOf(Poll{std::nullopt, client::OAuthErrorResponse{std::nullopt, "no code"}, 400}),
              "Device flow exchange failed with status 400");
    // Even status 200 is a failure when the answer holds neither tokens nor an error.
    EXPECT_EQ(failureOf(Poll{std::nullopt, std::nullopt, 200}),
              "Device flow exchange failed with status 200");
}

}  // namespace
}  // namespace keldrow::cli::auth
