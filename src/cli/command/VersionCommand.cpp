#include "cli/command/VersionCommand.h"

#include "cli/CliServices.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"

namespace keldrow::cli::command {

std::string VersionCommand::currentVersion(const config::CliConfiguration& configuration) {
    // A setting that any configuration source may give, shown as one safe line.
    return *console::CliUx::safeLine(configuration.text(config::keys::applicationVersion), "unknown");
}

void VersionCommand::run() {
    console::processConsole().write(console::CliStream::OUT,
                                    currentVersion(services().configuration()) + "\n");
}

}  // namespace keldrow::cli::command
