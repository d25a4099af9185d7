#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "cli/console/CliUx.h"

namespace keldrow::testing {

// One row as the console shows it: the label and its colon padded, then the value.
inline std::string row(std::string_view label, std::string_view value) {
    std::string line = "  " + std::string(label) + ":";
    line.resize(std::max<std::size_t>(line.size(), 2 + cli::console::CliUx::labelWidth), ' ');
    return line + " " + std::string(value) + "\n";
}

}  // namespace keldrow::testing
