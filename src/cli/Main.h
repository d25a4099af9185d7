#pragma once

#include <string_view>

#include "cli/config/CliConfiguration.h"

namespace keldrow::cli {

// The process entry.
class Main {
  public:
    Main() = delete;

    // Takes the -D definitions out of the arguments, fixes the host names that log
    // lines show, and runs the application; returns the exit status.
    static int main(int argc, char** argv);

    // Sets a process property only when it has no value, not even an empty one.
    static void setDefaultProperty(config::CliConfiguration::Entries& properties, std::string_view key,
                                   std::string_view value);
};

}  // namespace keldrow::cli
