/*
 * Polls the server for the tokens of a started device sign-in until they arrive, the server
 * refuses or the lifetime of the code runs out. A round makes one exchange, sorts the answer and
 * waits; only authorization_pending and slow_down lead to another round. The deadline is kept on
 * the steady clock, so setting the wall clock does not move it. Refusals and the timeout leave
 * through stop as user messages, while a failed or unreadable exchange becomes a state error.
 */
#include "cli/auth/DeviceAuthorizationPolling.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "util/Errors.h"

namespace keldrow::cli::auth {

namespace {

using Seconds = std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// About a century in seconds: far beyond any real code
// lifetime, and small enough that the time arithmetic cannot overflow.
constexpr std::int64_t longestWaitSeconds = std::int64_t{100} * 366 * 24 * 3600;

// Negative values become 0 and huge ones the limit above. A start answer whose expiresIn is 0 or
// less thus sets a deadline that is already reached, and the flow times out without a poll.
Seconds boundedSeconds(std::int64_t seconds) {
    return Seconds(std::clamp<std::int64_t>(seconds, 0, longestWaitSeconds));
}

[[noreturn]] void stop(const std::string& message) {
    throw failure::CliUserMessageException(message, failure::CliFailureReason::USER_INPUT);
}

}  // namespace

client::AuthTokenResponse DeviceAuthorizationPolling::waitForDeviceTokens(
    const client::BaseUrl& baseUrl, std::string_view clientId,
    const client::DeviceAuthorizationStartResponse& start) const {
    const SteadyTime deadline = clock_.steadyNow() + boundedSeconds(start.expiresIn);
    // An interval of 0 or less is raised to 1, as the loop would otherwise poll without a pause.
    std::int64_t interval = std::max<std::int64_t>(start.interval, 1);
    const util::SecretString deviceCode = start.deviceCode.value_or(util::SecretString());
    while (clock_.steadyNow() < deadline) {
        client::KeldrowClient::DeviceTokenPollResult result;
        try {
            result = console::CliUx::withSpinner("\u231B Waiting for device approval", [&] {
                return client_.exchangeDeviceCode(baseUrl, clientId, deviceCode);
            });
        } catch (const std::exception&) {
            // One failed exchange ends the whole flow without a retry; the original exception
            // travels along as the cause.
            throw util::CausedStateError("Device flow exchange failed", std::current_exception());
        }
        if (result.tokens) {
            return *result.tokens;
        }
        if (!result.error || !result.error->error) {
            throw util::StateError("Device flow exchange failed with status " +
                                   std::to_string(result.statusCode));
        }
        const std::string& code = *result.error->error;
        if (code == "authorization_pending") {
            // nothing to change: wait the same interval again
        } else if (code == "slow_down") {
            // The increase lasts for the rest of the flow. It stops at the limit, so repeated
            // slow_down answers cannot overflow the interval.
            if (interval < longestWaitSeconds) {
                interval += slowDownIncrementSeconds;
            }
            console::CliUx::warn("Server asked to slow down; increasing poll interval to " +
                                 std::to_string(interval) + "s");
        } else if (code == "access_denied") {
            stop("Device authorization was denied. Re-run 'keldrow auth device' to start a new approval.");
        } else if (code == "expired_token") {
            stop(
                "Device authorization expired before approval. Re-run 'keldrow auth device' to start a new "
                "approval.");
        } else if (code == "device_flow_superseded") {
            stop(
                "This device request was replaced by a newer authentication. Run 'keldrow auth device' "
                "again.");
        } else {
            stop("Device authorization was rejected by the server (HTTP " +
                 std::to_string(result.statusCode) +
                 "). Re-run 'keldrow auth device' to start a new approval.");
        }
        // A wait that reaches the deadline ends the flow without another poll, so
        // waiting beyond it would change nothing but the user's time. (Compared
        // bounded: a server's interval in nanoseconds can overflow.)
        const auto left = deadline - clock_.steadyNow();
        if (left <= SteadyTime::duration::zero()) {
            break;
        }
        // With a lifetime of 10s, an interval of 5s and instant answers, polls happen at 0s and
        // 5s. At 5s the interval equals the time left, so the loop sleeps those 5s and times out
        // without a poll at 10s.
        if (boundedSeconds(interval) >= left) {
            clock_.sleepFor(left);
        } else {
            sleep(interval);
        }
    }
    stop(
        "Device authorization timed out before approval. Re-run 'keldrow auth device' to start a new "
        "approval.");
}

void DeviceAuthorizationPolling::sleep(std::int64_t seconds) const {
    clock_.sleepFor(boundedSeconds(seconds));
}

}  // namespace keldrow::cli::auth
