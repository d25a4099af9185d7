/*
 * Base fixture for the TLS command tests: it executes command lines in process and returns status,
 * output and errors as one value. Configuration and services are rebuilt for each run, so what
 * passes from one run to the next is the connection file in the fixture's temporary directory.
 * Tests seed or inspect that file through store() and configText(), and build expected output with
 * the row and next helpers.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/CliServiceBindings.h"
#include "cli/CliServices.h"
#include "cli/FakeConsole.h"
#include "cli/KeldrowCommandLineFactory.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/config/CliConnectionStore.h"
#include "cli/console/CliUx.h"
#include "support/TempDirectory.h"
#include "util/Text.h"

namespace keldrow::testing {

// Runs the real command line with the application's services over a connection
// file of its own, capturing the console.
class TlsCommandFixture : public ::testing::Test {
  protected:
    struct Run {
        // Stays -1 until the command line has returned a status of its own.
        int status = -1;
        std::string out;
        std::string err;
    };

    // Points the preferences path into the temporary directory. This has to happen before the
    // first run, which builds its configuration from sources_.
    TlsCommandFixture() {
        sources_.builtIn.emplace(std::string(cli::config::keys::preferencesPath), configPath().string());
    }

    // `rebind` may replace services after the application's bindings.
    Run run(std::vector<std::string> arguments, const std::function<void(cli::CliServices&)>& rebind = {}) {
        // Drops the text of earlier runs, so a result holds only what its own command printed.
        capture_.console.clear();
        // Declared before the services that are constructed from it, and so destroyed after them.
        const cli::config::CliConfiguration configuration(sources_);
        cli::CliServices services(configuration);
        cli::bindApplicationServices(services);
        if (rebind) {
            rebind(services);
        }
        Run result;
        result.status = cli::KeldrowCommandLineFactory::create().execute(std::move(arguments), services);
        result.out = capture_.console.out();
        result.err = capture_.console.err();
        return result;
    }

    std::filesystem::path configPath() const { return directory_ / "config.json"; }
    bool configExists() const { return std::filesystem::exists(configPath()); }
    std::string configText() const { return keldrow::testing::readFile(configPath()); }
    cli::config::CliConnectionStore store() const { return cli::config::CliConnectionStore(configPath()); }

    // One row as the console prints it.
    static std::string row(const std::string& key, const std::string& value) {
        // The colon counts towards the width, and the length is measured in UTF-16 units. The
        // label with its colon must fit within labelWidth, since the padding is the difference of
        // the two.
        std::string label = cli::console::CliUx::displayLabel(key) + ":";
        label.append(cli::console::CliUx::labelWidth - util::utf16Length(label), ' ');
        return "  " + label + " " + value + "\n";
    }
    // The hint is set off by an empty line, which the leading newline produces after a finished
    // row.
    static std::string next(const std::string& text) { return "\nNext: " + text + "\n"; }

    // The captured log lines that report a refusal.
    static std::string deniedLines(const std::string& log) {
        // Walks the log line by line and keeps matching lines with their newline, so a test can
        // compare the exact set of refusals.
        std::string lines;
        std::size_t start = 0;
        while (start < log.size()) {
            const std::size_t end = log.find('\n', start);
            // For "x denied: y\nz" the newline is at 11, so 12 characters are taken and the next
            // line starts at 12. A last line without a newline is taken to the end of the text.
            const std::string line = log.substr(start, end == std::string::npos ? end : end + 1 - start);
            if (line.find(" denied: ") != std::string::npos) {
                lines += line;
            }
            // The missing newline needs its own branch: npos + 1 wraps to 0 and the loop would
            // start over for ever.
            start = end == std::string::npos ? log.size() : end + 1;
        }
        return lines;
    }

    // Declared first because members are built in this order and the constructor body needs its
    // path. It is also the last of them to be destroyed.
    const keldrow::testing::TempDirectory directory_;
    ConsoleCapture capture_;
    cli::config::CliConfiguration::Sources sources_;
};

}  // namespace keldrow::testing
