#pragma once

#include <optional>
#include <string_view>

namespace keldrow::cert::api::contract {

// Refuses an absent or blank value with ArgumentError "<field> is required".
void requireText(std::optional<std::string_view> value, std::string_view field);

}  // namespace keldrow::cert::api::contract
