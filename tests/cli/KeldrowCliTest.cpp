/*
 * Runs whole command lines in-process against a captured console and checks exit status, output,
 * the command tree and the help texts. Each run builds its own configuration, services and command
 * line, so within one test only the captured console carries over from run to run. The check of
 * defaults walks the tree from the root: the help of each command is folded into one line per
 * option, the default is cut out of that line, and everything found is compared with one table.
 */
#include "cli/KeldrowCli.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliServices.h"
#include "cli/FakeConsole.h"
#include "cli/KeldrowCommandLineFactory.h"

namespace keldrow::cli {
namespace {

class KeldrowCliTest : public ::testing::Test {
  protected:
    // The configuration is a named local declared before the services, so it outlives them whether
    // or not they keep a reference to it.
    int execute(std::vector<std::string> arguments, config::CliConfiguration::Sources sources) {
        const config::CliConfiguration configuration(std::move(sources));
        CliServices services(configuration);
        return KeldrowCommandLineFactory::create().execute(std::move(arguments), services);
    }
    static config::CliConfiguration::Sources withVersion(std::optional<std::string> version) {
        config::CliConfiguration::Sources sources;
        // Without a version the key is left out altogether, not set to an empty string; the
        // "unknown" cases rely on that.
        if (version) {
            sources.builtIn["keldrow.application.version"] = *version;
        }
        return sources;
    }
    // As a member it is in place before the test body runs, so everything execute prints lands
    // here.
    testing::ConsoleCapture capture;
};

TEST_F(KeldrowCliTest, AloneItPrintsTheVersionAndWhereToStart) {
    // The fake console starts as neither interactive nor a terminal and has no TERM, while the
    // text expected below begins with an emoji.
    capture.withEmoji();
    EXPECT_EQ(execute({}, withVersion("1.0.0-57")), 0);
    EXPECT_EQ(capture.console.out(),
              "\U0001F58A\uFE0F  Keldrow CLI version 1.0.0-57\n"
              "\U0001F58A\uFE0F  Use: keldrow me, keldrow auth device, keldrow users, keldrow tls "
              "show|tofu|trust-store|replace|forget, keldrow ca status\n");
}

// The subcommand and the option spellings print the bare value and a newline, with no emoji or
// product name. A missing version is no error: the text is "unknown" and the exit status stays 0.
TEST_F(KeldrowCliTest, VersionLineAndItsFallback) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> configured;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"version"}, "1.0.0-57", "1.0.0-57\n"},
        {{"version"}, std::nullopt, "unknown\n"},
        {{"-V"}, "1.0.0-57", "1.0.0-57\n"},
        {{"--version"}, std::nullopt, "unknown\n"},
    };
    for (const auto& c : cases) {
        // front() needs at least one argument, so a case with an empty list cannot be added here
        // as the loop stands.
        SCOPED_TRACE(c.arguments.front() + " " + c.configured.value_or("<none>"));
        // The fake console appends, and one fixture serves all cases: without this the second case
        // would see "1.0.0-57\nunknown\n".
        capture.console.clear();
        EXPECT_EQ(execute(c.arguments, withVersion(c.configured)), 0);
        EXPECT_EQ(capture.console.out(), c.out);
        EXPECT_EQ(capture.console.err(), "");
    }
}

TEST_F(KeldrowCliTest, TheTreeHoldsOnlyCommandsThatExist) {
    const CliCommandLine commandLine = KeldrowCommandLineFactory::create();
    const CliCommandNode& root = commandLine.root();
    EXPECT_EQ(root.name(), "keldrow");
    EXPECT_EQ(root.description(), "TLS trust, authentication, and certificate management CLI");
    EXPECT_TRUE(root.runnable());
    // Only the direct children of the root are looked at; each must either run or lead to a
    // further command.
    for (const auto& child : root.subcommands()) {
        SCOPED_TRACE(child->name());
        EXPECT_TRUE(child->runnable() || !child->subcommands().empty()) << "no empty placeholder groups";
    }
    const CliCommandNode* version = root.subcommand("version");
    // An assertion that ends the test, since the lines after it dereference the pointer.
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->description(), "Show the CLI version");
    EXPECT_TRUE(version->parameters().empty());
}

// The option lines of a help text, continuation lines joined, by long name.
std::map<std::string, std::string> optionLines(const std::string& help) {
    // Keyed by the last name on the option line. Text outside the "Options:" section is dropped.
    std::map<std::string, std::string> lines;
    std::istringstream in(help);
    std::string line;
    // Points into the map, whose elements keep their address when others are inserted. Null means
    // there is no option a continuation line could belong to.
    std::string* current = nullptr;
    bool inOptions = false;
    while (std::getline(in, line)) {
        // A line that starts in the first column is a heading, and opens or closes the section.
        // Blank lines match no branch and change nothing.
        if (!line.empty() && line.front() != ' ') {
            inOptions = line == "Options:";
            current = nullptr;
        } else if (inOptions && line.starts_with("  -")) {
            // Takes the text from column 2 to the next space, then what follows its last comma: "
            // -o,--out-dir <dir>" gives "-o,--out-dir" and then "--out-dir". Without a comma rfind
            // returns npos, and npos + 1 is 0, so the whole name is kept.
            std::string names = line.substr(2, line.find(' ', 2) - 2);
            current = &lines[names.substr(names.rfind(',') + 1)];
            *current = line;
        } else if (inOptions && current != nullptr && line.starts_with("    ")) {
            *current += " " + line.substr(line.find_first_not_of(' '));
        }
    }
    return lines;
}

// Adds the defaults of one command and of all commands below it to `shown`. The path holds the
// names below the root, so it is empty for the root itself.
void collectDefaults(const CliCommandLine& commandLine, const CliCommandNode& node,
                     std::vector<std::string> path, std::map<std::string, std::string>& shown) {
    const std::string help = commandLine.help(path);
    std::string prefix;
    // Builds the key's first part: {"ca", "root"} gives "ca root ", and --out-dir would follow
    // directly.
    for (const auto& name : path) {
        prefix += name + " ";
    }
    // The default must close the line and hold no parentheses; "(default: viewer)" after a space
    // yields "viewer". Static, so the recursion compiles it once.
    static const std::regex suffix(R"( \(default: ([^()]+)\)$)");
    for (const auto& [option, line] : optionLines(help)) {
        SCOPED_TRACE(prefix + option);
        std::smatch match;
        if (std::regex_search(line, match, suffix)) {
            shown[prefix + option] = match[1];
        }
        // Only the one form: no "defaults to", no default in other words.
        const std::string rest = match.empty() ? line : line.substr(0, match.position(0));
        // The matched suffix is already cut off, so a hit here is a second default or one the
        // pattern did not accept, such as one with text after it.
        EXPECT_EQ(rest.find("default:"), std::string::npos) << line;
        EXPECT_EQ(rest.find("defaults"), std::string::npos) << line;
        EXPECT_EQ(rest.find("(default"), std::string::npos) << line;
    }
    // Each child gets its own copy of the path, so one sibling's name never ends up in the next
    // one's key.
    for (const auto& child : node.subcommands()) {
        auto childPath = path;
        childPath.push_back(child->name());
        collectDefaults(commandLine, *child, childPath, shown);
    }
}

// The maps are compared whole, so a default that is added, dropped or reworded in any help text
// fails until this table agrees.
TEST_F(KeldrowCliTest, HelpShowsEveryDefaultInOneForm) {
    std::map<std::string, std::string> expected = {
        {"ca root create --algo", "ecdsa-p256"},
        {"ca root setup --common-name", "keldrow Root CA"},
        {"ca root setup --organization", "keldrow"},
        {"ca root setup --organizational-unit", "Certificate Authority"},
        {"ca root setup --out-dir", "."},
        {"ca root download certificate --out-dir", "."},
        {"ca root retire --reason", "operator requested planned retirement"},
        {"ca root revoke --reason", "operator requested revocation"},
        {"ca intermediate download certificate --out-dir", "."},
        {"ca intermediate download chain --out-dir", "."},
        {"ca intermediate create --algorithm", "ecdsa-p256"},
        {"ca intermediate create --manifest-out",
         "intermediate-<request ID>-signing-manifest.json in the current directory"},
        {"ca intermediate setup --algorithm", "ecdsa-p256"},
        {"ca intermediate setup --csr-out", "intermediate/<name>.csr.pem"},
        {"ca intermediate setup --cert-out", "intermediate/<name>-signed.pem"},
        {"ca intermediate setup --chain-out", "intermediate/<name>-chain.pem"},
        {"ca intermediate retire --reason", "operator requested planned retirement"},
        {"ca intermediate revoke --reason", "operator requested revocation"},
        {"ca trust install --target", "auto"},
        {"ca trust verify --target", "auto"},
        {"ca trust remove --target", "auto"},
        {"ca trust list --target", "auto"},
        {"cert generate --name", "Local development certificate"},
        {"cert generate --common-name", "localhost"},
        {"cert generate --san", "DNS=localhost"},
        {"cert generate --days", "90"},
        {"cert generate --output-profile", "BOTH"},
        {"cert generate --algorithm", "ecdsa-p256"},
        {"cert generate --out-dir", "."},
        {"cert download certificate --out-dir", "."},
        {"cert download chain --out-dir", "."},
        {"cert artifact --output-profile", "BOTH"},
        {"cert artifact --out-dir", "."},
        {"cert revoke --reason", "operator requested revocation"},
        {"cert revoke --out-dir", "."},
        {"cert revocations --limit", "50"},
        {"users create --role", "viewer"},
    };
    // The local CA store's options, on every command that has them.
    for (const std::string command : {"ca status", "ca root list", "ca root create", "ca root import",
                                      "ca root show", "ca root remove"}) {
        expected[command + " --storage-implementation"] = "fs";
        expected[command + " --storage-location"] = "the configured CA home, keldrow.cli.ca.home";
    }
    const CliCommandLine commandLine = KeldrowCommandLineFactory::create();
    std::map<std::string, std::string> shown;
    collectDefaults(commandLine, commandLine.root(), {}, shown);
    EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace keldrow::cli
