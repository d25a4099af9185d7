#pragma once

#include "cli/CliCommandLine.h"

namespace keldrow::cli {

// The one source of the program's command line: the tree of `KeldrowCli`, whose
// -V/--version prints the version line.
class KeldrowCommandLineFactory {
  public:
    KeldrowCommandLineFactory() = delete;
    static CliCommandLine create();
};

}  // namespace keldrow::cli
