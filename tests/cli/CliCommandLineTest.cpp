/*
 * Drives a small sample command tree through CliCommandLine and checks exit statuses, console text
 * and the shape of the tree. The tree builds its own command objects, so a test learns what ran
 * from a log shared by the whole file or from the captured console. The fixture's execute()
 * empties the console and builds a new tree before each run, while the services stay the same for
 * the whole test. The log is emptied only between tests, so a loop that compares it has to empty
 * it for each case.
 */
#include "cli/CliCommandLine.h"

#include <gtest/gtest.h>

#include "cli/CliServices.h"
#include "cli/FakeConsole.h"
#include "cli/console/CliUx.h"
#include "util/Errors.h"
#include "util/Log.h"

namespace keldrow::cli {
namespace {

// What the sample commands saw when they ran.
struct Runs {
    std::vector<std::string> log;
};
Runs runs;

class EchoCommand final : public CliCommand {
  public:
    EchoCommand() : CliCommand("echo", "Print what was given") {}
    // The order here is checked by position in TheTreeIsWalkable: the standard help option takes
    // index 0, so these three options land at 1, 2 and 3.
    void declare(CliCommandDeclaration& declaration) override {
        declaration.option(baseUrl_, "--base-url", "Server base URL").label("URL");
        declaration.option(teamCode_, "--team-code", "Team code").hidden();
        declaration.flag(force_, "-f,--force", "Overwrite");
        declaration.parameter(word_, "word", "The word to print").required();
    }
    void run() override {
        // The force part appears only when the flag was given, so `echo -f hi` logs "echo hi base=
        // team= force version=9.9.9". Reading the version through services() shows that a running
        // command can reach the configuration.
        runs.log.push_back(
            "echo " + word_ + " base=" + baseUrl_ + " team=" + teamCode_ + (force_ ? " force" : "") +
            " version=" + services().configuration().text("keldrow.application.version").value_or("?"));
    }

  private:
    std::string baseUrl_;
    std::string teamCode_;
    bool force_ = false;
    std::string word_;
};

class BrokenCommand final : public CliCommand {
  public:
    BrokenCommand() : CliCommand("broken", "Always fails") {}
    void run() override {
        throw util::CausedArgumentError("Shell must be bash or zsh",
                                        std::make_exception_ptr(util::StateError("inner cause")));
    }
};

// Ends the way its --outcome says: through the failure sink, with a conflict
// warning, with a plain warning, or quietly.
class ReportCommand final : public CliCommand {
  public:
    ReportCommand() : CliCommand("report", "Reports an outcome") {}
    void declare(CliCommandDeclaration& declaration) override {
        declaration.option(outcome_, "--outcome", "What to report");
    }
    // An outcome that matches no branch, such as "none", returns without output and ends with
    // status 0.
    void run() override {
        if (outcome_ == "sink") {
            console::CliUx::failGracefully("Sample update",
                                           std::make_exception_ptr(util::StateError("refused")),
                                           *util::logger("keldrow.cli.ReportCommand"));
        } else if (outcome_ == "conflict") {
            console::CliUx::conflict("The sample changed since it was read; no update was applied.");
        } else if (outcome_ == "warning") {
            console::CliUx::warn("The server did not confirm; local credentials were cleared.");
        }
    }

  private:
    std::string outcome_;
};

class SampleTop final : public CliCommand {
  public:
    SampleTop() : CliCommand("sample", "A sample tree") {}
    void declare(CliCommandDeclaration& declaration) override {
        declaration.subcommand<EchoCommand>().alias("say");
        // A group has no command behind it: `tools` alone is a usage error, and its node is not
        // runnable.
        auto tools = declaration.group("tools", "Tool commands");
        tools.subcommand<BrokenCommand>();
        tools.subcommand<EchoCommand>();
        tools.subcommand<ReportCommand>();
    }
    void run() override { runs.log.push_back("top"); }
};

class CliCommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override { runs.log.clear(); }

    // One command line per run, as in the program.
    int execute(std::vector<std::string> arguments) {
        capture.console.clear();
        // Option values live in the members of the command objects, so a reused tree could carry a
        // set force_ into the next run.
        commandLine = makeCommandLine();
        return commandLine.execute(std::move(arguments), services);
    }
    static CliCommandLine makeCommandLine() {
        // The services come in as a parameter because the tree is created without them; they first
        // arrive with execute().
        return CliCommandLine::create(std::make_unique<SampleTop>(), [](const CliServices& s) {
            return "v" + s.configuration().require("keldrow.application.version");
        });
    }

    testing::ConsoleCapture capture;
    config::CliConfiguration configuration{[] {
        config::CliConfiguration::Sources sources;
        sources.builtIn["keldrow.application.version"] = "9.9.9";
        return sources;
    }()};
    // Built from configuration, so it must stay declared below it: members are initialised in
    // declaration order and destroyed in reverse.
    CliServices services{configuration};
    CliCommandLine commandLine = makeCommandLine();
};

TEST_F(CliCommandLineTest, RunsTheChosenCommandWithItsOptions) {
    struct Case {
        std::vector<std::string> arguments;
        std::string run;
    };
    const std::vector<Case> cases = {
        {{}, "top"},
        {{"echo", "hi"}, "echo hi base= team= version=9.9.9"},
        {{"echo", "--base-url", "https://h", "-f", "hi"}, "echo hi base=https://h team= force version=9.9.9"},
        {{"echo", "--base-url=https://h", "--team-code", "blue", "hi"},
         "echo hi base=https://h team=blue version=9.9.9"},
        {{"say", "hi"}, "echo hi base= team= version=9.9.9"},
        {{"tools", "echo", "--force", "x"}, "echo x base= team= force version=9.9.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        runs.log.clear();
        EXPECT_EQ(execute(c.arguments), 0);
        // Comparing with a one-element list also catches a command that ran twice, or a parent
        // that ran along with its subcommand.
        EXPECT_EQ(runs.log, std::vector<std::string>{c.run});
        EXPECT_EQ(capture.console.err(), "");
    }
}

TEST_F(CliCommandLineTest, HelpAndVersionEndWithStatusZero) {
    EXPECT_EQ(execute({"--help"}), 0);
    EXPECT_NE(capture.console.out().find("Usage: sample"), std::string::npos) << capture.console.out();
    EXPECT_NE(capture.console.out().find("Show this help message and exit."), std::string::npos);
    EXPECT_NE(capture.console.out().find("Print version information and exit."), std::string::npos);

    EXPECT_EQ(execute({"tools", "echo", "-h"}), 0);
    const std::string nested = capture.console.out();
    EXPECT_NE(nested.find("Usage: sample tools echo"), std::string::npos) << nested;
    EXPECT_NE(nested.find("--base-url"), std::string::npos);
    EXPECT_EQ(nested.find("--team-code"), std::string::npos) << "hidden options stay out of help";
    // The version option is offered at the root alone; below it, -V is a usage error.
    EXPECT_EQ(nested.find("--version"), std::string::npos);
    EXPECT_EQ(commandLine.help({"tools", "echo"}), nested);

    for (const auto& flag : {"-V", "--version"}) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(execute({flag}), 0);
        EXPECT_EQ(capture.console.out(), "v9.9.9\n");
    }
    // Help and version requests end the run before the run() of a command is reached.
    EXPECT_TRUE(runs.log.empty());
}

TEST_F(CliCommandLineTest, UsageErrorsEndWithStatusTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string usage;
    };
    // A surplus word is charged to the command already chosen: in `echo x tools`, x fills the only
    // parameter and tools is then one too many, not a subcommand, so the usage shown is that of
    // echo.
    const std::vector<Case> cases = {
        {{"no-such-command"}, "Usage: sample"},     {{"--bogus"}, "Usage: sample"},
        {{"echo", "-V"}, "Usage: sample echo"},     {{"echo"}, "Usage: sample echo"},
        {{"echo", "a", "b"}, "Usage: sample echo"}, {{"echo", "--base-url"}, "Usage: sample echo"},
        {{"tools"}, "Usage: sample tools"},         {{"echo", "x", "tools"}, "Usage: sample echo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "" : c.arguments.front() + "..." + c.arguments.back());
        EXPECT_EQ(execute(c.arguments), CliCommandLine::usageErrorStatus);
        EXPECT_EQ(capture.console.out(), "");
        const std::string err = capture.console.err();
        EXPECT_NE(err.find(c.usage), std::string::npos) << err;
        // With a single line of output the first newline would also be the last character: "a\n"
        // has size 2 and its newline at 1.
        EXPECT_NE(err.find('\n'), err.size() - 1) << "an error line comes before the usage";
    }
    EXPECT_TRUE(runs.log.empty());
}

TEST_F(CliCommandLineTest, AUsageErrorQuotingTheArgumentsFoldsTheirControlCharacters) {
    // The "a" fills the one parameter, so the second argument is surplus and gets quoted in the
    // error. Each run of control characters becomes one space: the escape character before [2J
    // gives one, and \r, \n and U+009B together give one before 31m.
    EXPECT_EQ(execute({"echo", "a", "evil\x1b[2J\r\n\u009b31m"}), CliCommandLine::usageErrorStatus);
    const std::string err = capture.console.err();
    const std::string firstLine = err.substr(0, err.find('\n'));
    EXPECT_NE(firstLine.find("evil [2J 31m"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    EXPECT_EQ(err.find("\u009b"), std::string::npos) << err;
    EXPECT_NE(err.find("Usage: sample echo"), std::string::npos) << err;
}

TEST_F(CliCommandLineTest, EscapingFailureEndsWithStatusOneAndItsTrace) {
    EXPECT_EQ(execute({"tools", "broken"}), CliCommandLine::failureStatus);
    EXPECT_EQ(capture.console.out(), "");
    // Equality rather than a search: the trace is the whole output, with no usage text, since the
    // arguments themselves were accepted.
    EXPECT_EQ(capture.console.err(),
              "keldrow::util::CausedArgumentError: Shell must be bash or zsh\n"
              "Caused by: keldrow::util::StateError: inner cause\n");
}

// The mark of a failed run lives for one run: a later run in the same process
// starts clean.
TEST_F(CliCommandLineTest, AReportedFailureEndsWithStatusOne) {
    // Each failing outcome is followed by a passing one, so a mark left over would turn the
    // expected 0 into the failure status. A conflict and a warning both print, but only the
    // conflict fails the run.
    const std::vector<std::pair<std::string, int>> cases = {
        {"sink", CliCommandLine::failureStatus},     {"none", 0},
        {"conflict", CliCommandLine::failureStatus}, {"warning", 0},
        {"sink", CliCommandLine::failureStatus},     {"none", 0},
    };
    for (const auto& [outcome, status] : cases) {
        SCOPED_TRACE(outcome);
        EXPECT_EQ(execute({"tools", "report", "--outcome", outcome}), status);
        // The + binds tighter than ==, so both streams are joined before the comparison, and only
        // "none" may stay silent.
        EXPECT_EQ(capture.console.out() + capture.console.err() == "", outcome == "none");
    }
    // Help and usage errors that follow a failed run must keep their own statuses instead of
    // inheriting the failure.
    EXPECT_EQ(execute({"tools", "report", "--outcome", "sink"}), CliCommandLine::failureStatus);
    EXPECT_EQ(execute({"--help"}), 0);
    EXPECT_EQ(execute({"tools", "report", "--outcome", "sink"}), CliCommandLine::failureStatus);
    EXPECT_EQ(execute({"tools", "report", "--bogus"}), CliCommandLine::usageErrorStatus);
}

TEST_F(CliCommandLineTest, TheTreeIsWalkable) {
    const CliCommandNode& root = commandLine.root();
    EXPECT_EQ(root.name(), "sample");
    ASSERT_EQ(root.options().size(), 2u);
    EXPECT_EQ(root.options()[0]->names, (std::vector<std::string>{"-h", "--help"}));
    EXPECT_EQ(root.options()[1]->names, (std::vector<std::string>{"-V", "--version"}));
    // An alias adds no node: echo and tools are the two, and "say" leads to the echo node.
    ASSERT_EQ(root.subcommands().size(), 2u);

    const CliCommandNode* echo = root.subcommand("say");
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->name(), "echo");
    EXPECT_EQ(echo->aliases(), std::vector<std::string>{"say"});
    EXPECT_TRUE(echo->runnable());
    ASSERT_EQ(echo->options().size(), 4u);
    EXPECT_EQ(echo->options()[0]->names, (std::vector<std::string>{"-h", "--help"}));
    EXPECT_TRUE(echo->options()[0]->standard);
    const CliOptionSpec& baseUrl = *echo->options()[1];
    EXPECT_EQ(baseUrl.names, std::vector<std::string>{"--base-url"});
    EXPECT_EQ(baseUrl.label, "URL");
    // A minimum and a maximum of 1 mean that the option takes exactly one value; a flag such as
    // --force has a maximum of 0.
    EXPECT_EQ(baseUrl.minArity, 1);
    EXPECT_EQ(baseUrl.maxArity, 1);
    EXPECT_TRUE(echo->options()[2]->hidden);
    EXPECT_EQ(echo->options()[3]->names, (std::vector<std::string>{"-f", "--force"}));
    EXPECT_EQ(echo->options()[3]->maxArity, 0);
    ASSERT_EQ(echo->parameters().size(), 1u);
    EXPECT_EQ(echo->parameters()[0]->index, 0);
    EXPECT_EQ(echo->parameters()[0]->label, "word");
    EXPECT_TRUE(echo->parameters()[0]->required);

    const CliCommandNode* tools = root.subcommand("tools");
    ASSERT_NE(tools, nullptr);
    EXPECT_FALSE(tools->runnable());
    EXPECT_EQ(tools->description(), "Tool commands");
    ASSERT_EQ(tools->subcommands().size(), 3u);
    EXPECT_EQ(tools->subcommands()[0]->name(), "broken");
    EXPECT_EQ(tools->subcommands()[0]->options().size(), 1u) << "only -h/--help below the top";
}

TEST_F(CliCommandLineTest, ACommandHasNoServicesOutsideItsRun) {
    // The literal pins the number behind failureStatus, which the other tests use by name.
    EXPECT_EQ(execute({"tools", "broken"}), 1);
    class Probe final : public CliCommand {
      public:
        Probe() : CliCommand("probe", "") {}
        void run() override {}
        // The probe is never handed to a command line, so there are no services to return and the
        // call has to throw.
        void touch() { services(); }
    } probe;
    EXPECT_THROW(probe.touch(), util::StateError);
}

}  // namespace
}  // namespace keldrow::cli
