#pragma once

#include <string_view>

namespace keldrow::util {

// Ends every line of the text files that the program writes.
#ifdef _WIN32
inline constexpr std::string_view lineSeparator = "\r\n";
#else
inline constexpr std::string_view lineSeparator = "\n";
#endif

}  // namespace keldrow::util
