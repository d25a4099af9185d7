#pragma once

#include <optional>
#include <string_view>

#include "util/Record.h"

namespace keldrow::cert::api::contract::family {

// Who holds the application Root's private key.
enum class CaCustodyMode {
    SERVER,       // the server
    OFFLINE_CLI,  // the operator, offline, on the client side
};
KELDROW_ENUM(CaCustodyMode, SERVER, OFFLINE_CLI)

// The lenient reading of a custody mode typed as text: absent or blank is SERVER,
// otherwise the trimmed, upper-cased constant name. Fails with ArgumentError
// "custodyMode must be SERVER or OFFLINE_CLI". JSON bodies do not use it: there a
// custody mode is its exact constant name.
CaCustodyMode parseCaCustodyMode(std::optional<std::string_view> text);

}  // namespace keldrow::cert::api::contract::family
