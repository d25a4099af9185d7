#pragma once

#include <map>
#include <string>
#include <string_view>

namespace keldrow::cli::config {

// Reads the key/value text of `application.properties` and `.env`: one entry per
// logical line, "key=value", "key: value" or "key value"; "#" and "!" start a
// comment line; a line ending in an odd number of backslashes continues on the
// next; "\t", "\n", "\r", "\f" and "\uXXXX" escapes are decoded and any other
// escaped character stands for itself. The text is UTF-8. A later entry of the
// same key replaces an earlier one.
std::map<std::string, std::string, std::less<>> parseProperties(std::string_view text);

}  // namespace keldrow::cli::config
