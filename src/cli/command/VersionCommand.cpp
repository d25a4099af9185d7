#include "cli/command/VersionCommand.h"

#include "cli/CliServices.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/console/CliConsole.h"

namespace keldrow::cli::command {

std::string VersionCommand::currentVersion(const config::CliConfiguration& configuration) {
    return configuration.text(config::keys::applicationVersion).value_or("unknown");
}

void VersionCommand::run() {
    console::processConsole().write(console::CliStream::OUT,
                                    currentVersion(services().configuration()) + "\n");
}

}  // namespace keldrow::cli::command
