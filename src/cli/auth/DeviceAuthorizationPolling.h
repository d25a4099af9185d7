#pragma once

#include <cstdint>
#include <string_view>

#include "client/AuthTokenResponse.h"
#include "client/BaseUrl.h"
#include "client/DeviceAuthorizationStartResponse.h"
#include "client/KeldrowClient.h"
#include "util/Clock.h"

namespace keldrow::cli::auth {

// The waiting half of the device authorization grant: polls the token endpoint
// until the user approved in the browser, the server said no, or the codes ran
// out. The first poll goes at once; after "authorization_pending" it waits the
// interval (at least 1 s), after "slow_down" 5 s more than before, each time for
// the rest of the flow. The deadline, expiresIn seconds from the start of
// polling, is strict: no poll is made at or after it.
class DeviceAuthorizationPolling {
  public:
    DeviceAuthorizationPolling(const client::KeldrowClient& client, const util::Clock& clock)
        : client_(client), clock_(clock) {}

    // The granted tokens; otherwise a failure::CliUserMessageException with the server's
    // verdict, or a util::StateError when a poll itself failed.
    client::AuthTokenResponse waitForDeviceTokens(
        const client::BaseUrl& baseUrl, std::string_view clientId,
        const client::DeviceAuthorizationStartResponse& start) const;

    // Blocks the calling thread for the seconds.
    void sleep(std::int64_t seconds) const;

    static constexpr std::int64_t slowDownIncrementSeconds = 5;

  private:
    const client::KeldrowClient& client_;
    const util::Clock& clock_;
};

}  // namespace keldrow::cli::auth
