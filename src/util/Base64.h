#pragma once

#include <string>
#include <string_view>

namespace keldrow::util {

// Decodes standard Base64 (the RFC 4648 alphabet with "+" and "/"). Padding is
// optional, but when present it ends the data. Any other character, a dangling
// single character or bits left over in the last group raise ArgumentError with
// the offending position; nothing is skipped.
std::string decodeBase64(std::string_view text);

}  // namespace keldrow::util
