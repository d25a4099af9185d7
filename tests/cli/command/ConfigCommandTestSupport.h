/*
 * Lets a test run whole `keldrow` command lines one after another, each with its own
 * configuration, services and command tree, while home and the files stored there last as long as
 * the object.
 */
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/CliServiceBindings.h"
#include "cli/CliServices.h"
#include "cli/ConsoleRows.h"
#include "cli/FakeConsole.h"
#include "cli/KeldrowCommandLineFactory.h"
#include "support/TempDirectory.h"

namespace keldrow::testing {

// Runs `keldrow` commands with the program's services over a home directory of
// the test's own, capturing the console.
class ProgramRun {
  public:
    explicit ProgramRun(std::string defaultBaseUrl = "https://localhost:15080")
        : defaultBaseUrl_(std::move(defaultBaseUrl)) {}

    int execute(std::vector<std::string> arguments) {
        // Makes out and err show the latest run alone.
        capture.console.clear();
        cli::config::CliConfiguration::Sources sources;
        sources.builtIn["backend.url"] = defaultBaseUrl_;
        // Both paths lie under home, which keeps the runs away from the user's own settings and
        // keys.
        sources.builtIn["keldrow.cli.preferences.path"] = file.string();
        sources.builtIn["keldrow.cli.jwt.publickey.directory"] = keys.string();
        const cli::config::CliConfiguration configuration(std::move(sources));
        cli::CliServices services(configuration);
        cli::bindApplicationServices(services);
        return cli::KeldrowCommandLineFactory::create().execute(std::move(arguments), services);
    }

    std::string out() const { return capture.console.out(); }
    std::string err() const { return capture.console.err(); }

    // Declared before file and keys, whose initialisers read it.
    keldrow::testing::TempDirectory home;
    std::filesystem::path file = home / "config.json";
    std::filesystem::path keys = home / "keys";
    ConsoleCapture capture;

  private:
    std::string defaultBaseUrl_;
};

}  // namespace keldrow::testing
