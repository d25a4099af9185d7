#pragma once

#include <string>
#include <vector>

#include "cli/config/CliConfiguration.h"

namespace keldrow::cli {

// The frame of one run: loads the configuration, opens the log, builds the
// command line, runs the chosen command with the services it asks for, flushes
// the output, stops the services and gives the exit status.
class CliApplication {
  public:
    CliApplication() = delete;

    // `arguments` without the program name and without the -D definitions, which
    // come as `definitions`.
    static int run(std::vector<std::string> arguments, config::CliConfiguration::Entries definitions,
                   const std::string& processName);
};

}  // namespace keldrow::cli
