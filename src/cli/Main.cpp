#include "cli/Main.h"

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/CliApplication.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "util/InterruptCleanup.h"
#include "util/ProcessProperties.h"

namespace keldrow::cli {

void Main::setDefaultProperty(config::CliConfiguration::Entries& properties, std::string_view key,
                              std::string_view value) {
    properties.try_emplace(std::string(key), std::string(value));
}

int Main::main(int argc, char** argv) {
    // A closed pipe (`keldrow ... | head -1`) must end a write with an error, not
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // First, while this is the only thread: every thread started later inherits
    // the blocked interrupt signals.
    util::InterruptCleanup::install();

    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto properties = config::CliConfiguration::takeArguments(arguments);
    // A -D argument is a property of the process as well as a setting.
    for (const auto& [key, value] : properties) {
        util::setProcessProperty(key, value);
    }
    setDefaultProperty(properties, config::keys::logHostName, "localhost");
    setDefaultProperty(properties, config::keys::logQualifiedHostName, "localhost");

    const std::string processName =
        argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "keldrow";
    const int status = CliApplication::run(std::move(arguments), std::move(properties), processName);
    util::InterruptCleanup::awaitCleanup();
    return status;
}

}  // namespace keldrow::cli
