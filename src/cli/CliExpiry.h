#pragma once

#include <optional>
#include <string_view>

#include "util/Clock.h"

namespace keldrow::cli {

// The expiry test of the pending Intermediate requests in the status displays.
class CliExpiry {
  public:
    CliExpiry() = delete;

    // True only for an ISO-8601 instant strictly before now; absent or
    // unparsable text is not expired.
    static bool isExpired(std::optional<std::string_view> text,
                          const util::Clock& clock = util::Clock::system());
};

}  // namespace keldrow::cli
