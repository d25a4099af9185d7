/*
 * Runs small sample commands through the real command line to check how a command gets its base
 * URL, team and environment, and what a run stores on the way. Each command copies what it
 * resolved into the global seen, which the tests compare after execute returns, and they read the
 * connection file to see what was kept. Services have to be bound before a command line is
 * executed with them. The order in which a command resolves base URL and scope matters, since
 * resolving the one changes the origin the other is stored under.
 */
#include "cli/command/CliScopedCommandSupport.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>

#include "cli/CliCommandLine.h"
#include "cli/CliServiceBindings.h"
#include "cli/CliServices.h"
#include "cli/FakeConsole.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::command {
namespace {

using client::tls::origin::TlsOrigin;
using keldrow::testing::TempDirectory;

// What the sample commands resolved.
struct Seen {
    std::optional<config::CliResolvedSetting> baseUrl;
    std::optional<config::CliCommandContext::ResolvedScope> scope;
    std::string own;
    std::optional<std::string> serverUrl;
    std::string printed;
};
// Global because SampleTop declares its commands by type and the tests never hold the objects that
// run. SetUp resets it, so a value found after a run comes from that run.
Seen seen;

// What a parallel run does while a command runs.
std::function<void()> meanwhile;

// A command in the shape of `cert list`: its own option, base URL first, then scope.
class SampleListCommand final : public CliScopedCommandSupport {
  public:
    SampleListCommand() : CliScopedCommandSupport("list", "List things") {}
    void run() override {
        // Resolving the base URL first makes its origin the active one, so a scope given in the
        // same run is stored under that origin.
        seen.baseUrl = resolveBaseUrl();
        seen.scope = resolveScope();
        seen.own = own_;
    }

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override {
        // Binds the option to the member, which parsing fills before run copies it into seen.
        declaration.option(own_, "--own", "An option of the command");
    }

  private:
    std::string own_;
};

// A command that resolves its scope before its base URL.
class SampleScopeFirstCommand final : public CliScopedCommandSupport {
  public:
    SampleScopeFirstCommand() : CliScopedCommandSupport("scope-first", "Scope first") {}
    void run() override {
        // With the scope first, the origin active before this run is still the one in force, so
        // --team-code and --environment are stored there and not under the --base-url of the same
        // run.
        seen.scope = resolveScope();
        seen.baseUrl = resolveBaseUrl();
    }
};

// Derives from the unscoped base class, so it has --base-url but neither --team-code nor
// --environment.
class SamplePingCommand final : public CliCommandSupport {
  public:
    SamplePingCommand() : CliCommandSupport("ping", "Ping") {}
    void run() override {
        seen.baseUrl = resolveBaseUrl();
        // Once resolved, the same value: an option stored meanwhile changes nothing.
        const client::BaseUrl& first = serverUrl();
        // Compares addresses, not values: a second call that parsed the URL again would return
        // another object, leave serverUrl empty and fail the test's comparison.
        seen.serverUrl =
            &first == &serverUrl() ? std::optional(first.endpoint("/api/v1/ping")) : std::nullopt;
    }
};

// A command that tells how to run another against what it acted on.
class SamplePrintCommand final : public CliScopedCommandSupport {
  public:
    SamplePrintCommand() : CliScopedCommandSupport("print", "Print") {}
    void run() override {
        // Called for their effect, not their result: they fix the origin and scope this run acts
        // on before meanwhile changes the stored ones. Resolved after it, they would pick up the
        // other run's values and there would be no difference left for printedCommand to spell
        // out.
        serverUrl();
        resolveScope();
        if (meanwhile) {
            meanwhile();
        }
        seen.printed = printedCommand("keldrow cert list").text();
    }
};

class SampleTop final : public CliCommand {
  public:
    SampleTop() : CliCommand("sample", "A sample tree") {}
    void declare(CliCommandDeclaration& declaration) override {
        declaration.subcommand<SampleListCommand>();
        declaration.subcommand<SampleScopeFirstCommand>();
        declaration.subcommand<SamplePingCommand>();
        declaration.subcommand<SamplePrintCommand>();
    }
    void run() override {}
};

class CliScopedCommandSupportTest : public ::testing::Test {
  protected:
    // The globals outlive a fixture, so without this a test could read what an earlier one
    // recorded or run its parallel change.
    void SetUp() override {
        seen = {};
        meanwhile = nullptr;
    }

    int execute(std::vector<std::string> arguments) { return execute(std::move(arguments), services); }
    int execute(std::vector<std::string> arguments, CliServices& with) {
        // Builds a new command tree for each run, so option values parsed in one run cannot reach
        // the next.
        CliCommandLine commandLine =
            CliCommandLine::create(std::make_unique<SampleTop>(), [](const CliServices&) { return ""; });
        return commandLine.execute(std::move(arguments), with);
    }
    // Opens the file anew on each call, so checks see what a run left on disk and not the state of
    // the store the run itself used.
    config::CliConnectionStore store() const { return config::CliConnectionStore(file); }

    // The order of these members matters: file is made from dir, the configuration's initialiser
    // reads file, and services takes the finished configuration.
    TempDirectory dir;
    std::filesystem::path file = dir / "config.json";
    // The lambda is called on the spot, while the fixture is being built. It points the
    // preferences at the temporary directory, so no run touches the connection file of the user
    // who runs the tests.
    config::CliConfiguration configuration{[this] {
        config::CliConfiguration::Sources sources;
        sources.builtIn["backend.url"] = "https://default.example.com";
        sources.builtIn["keldrow.cli.preferences.path"] = file.string();
        return sources;
    }()};
    CliServices services{configuration};
};

// Base URL and team come from the command line, and the missing environment falls back to
// "default" with its own source, so each value carries where it came from. The team keeps its
// capital letter, both in the scope and in the file.
TEST_F(CliScopedCommandSupportTest, ACommandGetsItsBaseUrlAndScopeThroughTheContext) {
    bindApplicationServices(services);
    testing::ConsoleCapture capture;
    ASSERT_EQ(execute({"list", "--base-url", "https://pki.example.com", "--team-code", "Acme", "--own", "x"}),
              0)
        << capture.console.err();
    EXPECT_EQ(seen.baseUrl,
              config::CliResolvedSetting("https://pki.example.com", config::CliSettingSource::COMMAND_LINE));
    const TlsOrigin pki = TlsOrigin::normalize("https://pki.example.com");
    EXPECT_EQ(seen.scope, (config::CliCommandContext::ResolvedScope{
                              pki, "Acme", "default", config::CliSettingSource::COMMAND_LINE,
                              config::CliSettingSource::APPLICATION_DEFAULT}));
    EXPECT_EQ(seen.own, "x");
    EXPECT_EQ(store().activeOrigin(), pki);
    EXPECT_EQ(store().find(pki)->teamCode(), "Acme");
}

TEST_F(CliScopedCommandSupportTest, ServerCallsGetTheBaseUrlParsedOncePerRun) {
    bindApplicationServices(services);
    testing::ConsoleCapture capture;
    // The blanks around the URL and its trailing slash must not reach the request: joined with
    // "/api/v1/ping" it gives a single slash between host and path.
    ASSERT_EQ(execute({"ping", "--base-url", " https://pki.example.com/ "}), 0) << capture.console.err();
    EXPECT_EQ(seen.serverUrl, "https://pki.example.com/api/v1/ping");
}

TEST_F(CliScopedCommandSupportTest, ScopeFirstStoresTheScopeUnderThePreviouslyActiveOrigin) {
    bindApplicationServices(services);
    ASSERT_EQ(execute({"scope-first", "--base-url", "https://pki.example.com", "--team-code", "acme",
                       "--environment", "prod"}),
              0);
    // The file does not exist yet, so no origin is active and the built-in URL serves as the
    // previous one. "prod" is stored under it, and only afterwards does resolving the base URL
    // make the other origin active.
    const TlsOrigin fallback = TlsOrigin::normalize("https://default.example.com");
    EXPECT_EQ(seen.scope->origin, fallback);
    EXPECT_EQ(store().find(fallback)->environment(), "prod");
    EXPECT_EQ(store().activeOrigin(), TlsOrigin::normalize("https://pki.example.com"));
}

TEST_F(CliScopedCommandSupportTest, WithoutOptionsTheDefaultsAreUsed) {
    bindApplicationServices(services);
    ASSERT_EQ(execute({"list"}), 0);
    EXPECT_EQ(seen.baseUrl, config::CliResolvedSetting("https://default.example.com",
                                                       config::CliSettingSource::APPLICATION_DEFAULT));
    EXPECT_EQ(seen.scope->teamCode, "default");
    // Resolving defaults writes nothing; the file first appears when a run has a value to keep.
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Options are compared in the order of their declaration, so inserting one or moving the shared
// ones behind the command's own fails here. Hidden ones are listed with their flag but must stay
// out of the help text.
TEST_F(CliScopedCommandSupportTest, DeclaresTheSharedOptionsBeforeTheCommandsOwn) {
    CliCommandLine commandLine =
        CliCommandLine::create(std::make_unique<SampleTop>(), [](const CliServices&) { return ""; });
    struct Expected {
        std::string command;
        std::vector<std::pair<std::string, bool>> options;  // name, hidden
    };
    const std::vector<Expected> cases = {
        {"list",
         {{"-h", false},
          {"--base-url", false},
          {"--team-code", true},
          {"--environment", true},
          {"--own", false}}},
        {"ping", {{"-h", false}, {"--base-url", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::pair<std::string, bool>> options;
        for (const auto& option : commandLine.root().subcommand(c.command)->options()) {
            options.emplace_back(option->names.front(), option->hidden);
        }
        EXPECT_EQ(options, c.options);
    }
    const std::string help = commandLine.help({"list"});
    EXPECT_NE(help.find("Optional override: backend URL for this command"), std::string::npos);
    EXPECT_EQ(help.find("--team-code"), std::string::npos);
    EXPECT_EQ(help.find("--environment"), std::string::npos);
}

TEST_F(CliScopedCommandSupportTest, AHiddenOptionIsStillAccepted) {
    bindApplicationServices(services);
    // The blanks around the value are dropped and its capital letter is kept.
    ASSERT_EQ(execute({"list", "--environment", " Stage "}), 0);
    EXPECT_EQ(seen.scope->environment, "Stage");
    EXPECT_EQ(seen.scope->environmentSource, config::CliSettingSource::COMMAND_LINE);
}

// Uses no fixture, since the point is a command that nobody has injected settings into: its
// context then comes from the HOME directory and the built-in URL.
TEST(CliCommandContextSupportTest, ACommandMadeWithoutInjectionKeepsItsOwnContextOverTheDefaults) {
    TempDirectory home;
    const char* previous = std::getenv("HOME");
    // Copied because a later setenv may overwrite the text that getenv's pointer refers to. The
    // pointer itself is only compared with null after that.
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("HOME", home.path().c_str(), 1);

    SamplePingCommand command;
    config::CliCommandContext& context = command.context();
    // The same address twice shows that the context is kept after it is made, not built again for
    // each call.
    EXPECT_EQ(&command.context(), &context);
    EXPECT_EQ(context.preferencesPath(), (home / ".keldrow-cli" / "config.json").string());
    EXPECT_EQ(
        context.resolveBaseUrl(std::nullopt),
        config::CliResolvedSetting("https://localhost:15080", config::CliSettingSource::APPLICATION_DEFAULT));

    // A variable that was unset has to be unset again, as an empty HOME is not the same as none
    // for the tests that follow.
    if (previous != nullptr) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

// The injected directory is used as it is, with config.json directly inside, whereas the HOME
// default adds .keldrow-cli in between. A blank URL counts as not given and yields the built-in
// one.
TEST(CliCommandContextSupportTest, TheFallbackUsesInjectedSettingsThatAreNotBlank) {
    TempDirectory home;
    const auto context =
        CliCommandContextSupport::fallbackContext("https://pki.example.com", home.path().string());
    EXPECT_EQ(context->preferencesPath(), (home / "config.json").string());
    EXPECT_EQ(context->defaultBaseUrl(), "https://pki.example.com");
    EXPECT_EQ(CliCommandContextSupport::fallbackContext(" ", home.path().string())->defaultBaseUrl(),
              "https://localhost:15080");

    SamplePingCommand command;
    // With no context injected, the command builds its own from the two settings.
    command.inject({"https://pki.example.com", home.path().string(), nullptr});
    EXPECT_EQ(command.context().preferencesPath(), (home / "config.json").string());

    SamplePingCommand injected;
    // An injected context is used itself, not copied, so it must outlive the command. Here it is
    // declared earlier and therefore destroyed later.
    injected.inject({std::nullopt, std::nullopt, context.get()});
    EXPECT_EQ(&injected.context(), context.get());
}

}  // namespace
}  // namespace keldrow::cli::command

namespace keldrow::cli::command {
namespace {

// A printed command carries the options that reach what the run acted on:
// those the run was given, and those a run without them would now resolve
// otherwise, after a parallel run stored another value.
TEST_F(CliScopedCommandSupportTest, APrintedCommandCarriesTheOptionsARunWithoutThemWouldMiss) {
    const TlsOrigin defaultOrigin = TlsOrigin::normalize("https://default.example.com");
    // A null meanwhile stands for a run that nothing interferes with. printed is the whole command
    // line expected, so an option too many fails as surely as a missing one.
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::function<void(config::CliConnectionStore&)> meanwhile;
        std::string printed;
    };
    const std::vector<Case> cases{
        {"nothing given", {}, nullptr, "keldrow cert list"},
        {"a base URL",
         {"--base-url", "https://pki.example.com:8443/"},
         nullptr,
         "keldrow cert list --base-url https://pki.example.com:8443/"},
        {"a team and an environment",
         {"--team-code", "acme", "--environment", "prod"},
         nullptr,
         "keldrow cert list --team-code acme --environment prod"},
        {"another origin made active meanwhile",
         {},
         [](config::CliConnectionStore& store) {
             // Activates another origin without giving it a team or environment. A plain `cert
             // list` would now go there, so the printed command has to name the default URL
             // although the run was given no option.
             store.putScope(TlsOrigin::normalize("https://other.example.com"), std::nullopt, std::nullopt,
                            config::CliConnectionStore::Activation::ALWAYS);
         },
         "keldrow cert list --base-url https://default.example.com"},
        {"another team stored meanwhile",
         {"--environment", "dev"},
         [&](config::CliConnectionStore& store) {
             // Changes the team under the default origin and leaves the active origin alone. The
             // run had resolved "default", a later one would get "other", so the team is spelled
             // out; "dev" is there because the run was given it.
             store.putScope(defaultOrigin, "other", std::nullopt,
                            config::CliConnectionStore::Activation::NEVER);
         },
         "keldrow cert list --team-code default --environment dev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs store the options they are given, so the "acme" and "prod" of one case would
        // otherwise become the starting scope of the next.
        std::filesystem::remove(file);
        seen = {};
        // Holds the case by reference, so it may only be called within this turn of the loop. The
        // change goes through a second store object on the same file, as a separate process would
        // make it.
        meanwhile = c.meanwhile ? std::function<void()>([&] {
            config::CliConnectionStore changed = store();
            c.meanwhile(changed);
        })
                                : nullptr;
        // Each case is a run of its own, with its own context: a context keeps
        // the origin its run resolved.
        CliServices run{configuration};
        bindApplicationServices(run);
        testing::ConsoleCapture capture;
        std::vector<std::string> arguments{"print"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(execute(arguments, run), 0) << capture.console.err();
        EXPECT_EQ(seen.printed, c.printed);
    }
}

}  // namespace
}  // namespace keldrow::cli::command
