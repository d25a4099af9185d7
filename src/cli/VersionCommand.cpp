/*
 * Writes the configured application version and a newline to the OUT stream, with "unknown"
 * standing in when the configuration has no version text.
 */
#include "cli/VersionCommand.h"

#include "cli/CliConsole.h"
#include "cli/CliServices.h"
#include "cli/config/CliConfigurationDefaults.h"

namespace keldrow::cli {

std::string VersionCommand::currentVersion(const config::CliConfiguration& configuration) {
    return configuration.text(config::keys::applicationVersion).value_or("unknown");
}

void VersionCommand::run() {
    processConsole().write(CliStream::OUT, currentVersion(services().configuration()) + "\n");
}

}  // namespace keldrow::cli
