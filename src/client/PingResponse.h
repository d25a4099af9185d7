/*
 * A plain value for the ping answer; two answers that both lack a message compare equal.
 */
#pragma once

#include <optional>
#include <string>

#include "util/Record.h"

namespace keldrow::client {

// GET /api/v1/auth/ping.
struct PingResponse {
    std::optional<std::string> message;
    bool operator==(const PingResponse&) const = default;
};
KELDROW_RECORD(PingResponse, message)

}  // namespace keldrow::client
