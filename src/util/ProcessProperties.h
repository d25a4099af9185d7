#pragma once

#include <optional>
#include <string>
#include <string_view>

// The properties of the running process: every -Dkey=value argument of the
// command line, and what a command sets for the rest of its run (`--diag`).
// Read at every use, never cached by their readers.
namespace keldrow::util {

std::optional<std::string> processProperty(std::string_view key);
void setProcessProperty(std::string_view key, std::string_view value);

}  // namespace keldrow::util
