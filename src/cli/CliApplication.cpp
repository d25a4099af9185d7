/*
 * Carries one run from configuration to exit status in two guarded stages. The first loads the
 * configuration and opens the log, and its failure ends the run at once; the second builds the
 * services and the command line, executes the command and stops the services. After the second
 * stage, failed or not, the output is flushed and the log closed. A log that cannot be opened does
 * not stop the run.
 */
#include "cli/CliApplication.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "cli/CliLog.h"
#include "cli/CliServiceBindings.h"
#include "cli/CliServices.h"
#include "cli/KeldrowCommandLineFactory.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/console/CliUx.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli {

namespace {

constexpr int startFailureStatus = 1;

// Case and surrounding blanks do not matter: " Warn " gives warn. An unlisted name throws instead
// of falling back to a default level.
spdlog::level::level_enum logLevel(const config::CliConfiguration& configuration) {
    const std::string name = util::toLowerCase(util::trim(configuration.require(config::keys::logLevel)));
    if (name == "trace") {
        return spdlog::level::trace;
    }
    if (name == "debug") {
        return spdlog::level::debug;
    }
    if (name == "info") {
        return spdlog::level::info;
    }
    if (name == "warn" || name == "warning") {
        return spdlog::level::warn;
    }
    if (name == "error") {
        return spdlog::level::err;
    }
    throw config::ConfigurationError("Configuration key " + std::string(config::keys::logLevel) +
                                     " must be TRACE, DEBUG, INFO, WARN or ERROR.");
}

void openLog(const config::CliConfiguration& configuration, const std::string& processName) {
    // The level and the home directory are checked outside the try below, so a bad value there is
    // not absorbed the way a failure to open the log is.
    util::setLogLevel(logLevel(configuration));
    const auto home = configuration.find(config::keys::cliHome);
    if (!home) {
        throw config::ConfigurationError("Configuration key " + std::string(config::keys::cliHome) +
                                         " has no value.");
    }
    try {
        CliLog::open(home->value, configuration.text(config::keys::logHostName).value_or("localhost"),
                     processName);
    } catch (const std::exception& e) {
        // The command can do its work without a log; say so once. Its failures
        // are shown on standard error instead.
        console::CliUx::errorLines("keldrow: " + std::string(e.what()));
        return;
    }
    // Reached only with an open log. The level check spares the source lookup when debug is off.
    const auto log = util::logger("keldrow.cli.CliApplication");
    if (log->should_log(spdlog::level::debug)) {
        log->debug("configuration {}={} source={}", config::keys::cliHome, home->value,
                   sourceName(home->source));
    }
}

}  // namespace

int CliApplication::run(std::vector<std::string> arguments, config::CliConfiguration::Entries definitions,
                        const std::string& processName) {
    // Declared outside the try because the second stage still needs it; past the first catch it
    // holds a value.
    std::optional<config::CliConfiguration> configuration;
    try {
        // The working directory is looked up inside the try, since that can fail too.
        configuration.emplace(
            config::CliConfiguration::load(std::move(definitions), std::filesystem::current_path()));
        openLog(*configuration, processName);
    } catch (const std::exception& e) {
        console::CliUx::errorTrace("keldrow: ", e);
        return startFailureStatus;
    }

    int status = startFailureStatus;
    try {
        // Declared before the command line, so it is destroyed after it. Both are gone before the
        // flushing and the closing of the log below.
        CliServices services(*configuration);
        bindApplicationServices(services);
        CliCommandLine commandLine = KeldrowCommandLineFactory::create();
        status = commandLine.execute(std::move(arguments), services);
        // Stopped explicitly so that a failure here can still be caught and reported.
        services.stop();
    } catch (const std::exception& e) {
        // Only the building of the tree or the ending of a service gets here: a
        // command's own failures end inside `execute`.
        console::CliUx::errorTrace("keldrow: ", e);
        // Replaces the command's own status: a command that returned 0 still ends in 1 if stopping
        // the services throws.
        status = startFailureStatus;
    }
    // The C++ stream goes first: while it is synchronised with stdio its text lands in the buffer
    // of stdout, which the next call empties.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    CliLog::close();
    return status;
}

}  // namespace keldrow::cli
