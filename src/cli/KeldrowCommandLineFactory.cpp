/*
 * Builds the command line from a new KeldrowCli and a callback that looks up the version only when
 * it is called.
 */
#include "cli/KeldrowCommandLineFactory.h"

#include "cli/CliServices.h"
#include "cli/KeldrowCli.h"
#include "cli/command/VersionCommand.h"

namespace keldrow::cli {

CliCommandLine KeldrowCommandLineFactory::create() {
    return CliCommandLine::create(std::make_unique<KeldrowCli>(), [](const CliServices& services) {
        return command::VersionCommand::currentVersion(services.configuration());
    });
}

}  // namespace keldrow::cli
