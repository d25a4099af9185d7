/*
 * These tests pin down how configuration values are chosen and read. Entries from five sources are
 * ranked, arguments first and built-in defaults last; a lookup takes the strongest value that is
 * not empty, expands the references in it and, through find, also says which source it came from.
 * Most tests fill a Sources object in memory and build a CliConfiguration from it, so files play
 * no part. The fixture near the end writes real files into a temporary directory and goes through
 * load instead. The last test looks at the table of defaults itself.
 */
#include "cli/config/CliConfiguration.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cli/config/CliConfigurationDefaults.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::config {
namespace {

using namespace std::chrono_literals;

// Gives one key a different value in each of the five sources, so the text that comes back shows
// which source won. Environment and dotenv entries are stored under the upper-case underscore
// form, the other three under the key as written.
CliConfiguration::Sources allFive(const std::string& key) {
    CliConfiguration::Sources sources;
    sources.arguments[key] = "argument";
    sources.environment[CliConfiguration::environmentName(key)] = "environment";
    sources.dotenv[CliConfiguration::environmentName(key)] = "dotenv";
    sources.applicationProperties[key] = "properties";
    sources.builtIn[key] = "built-in";
    return sources;
}

TEST(CliConfigurationTest, StrongestSourceWinsAndIsNamed) {
    const std::string key = "keldrow.cli.home";
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas capture nothing. Their auto
        // parameters take their types from this signature, so a lambda that captures something
        // would no longer convert.
        void (*weaken)(CliConfiguration::Sources&, const std::string&);
        ConfigurationValue expected;
    };
    // The cases go down the ranking by removing one more source at a time. An argument set to
    // empty text gives the same result as a removed one: the lookup moves on to the environment
    // rather than returning an empty value.
    const std::vector<Case> cases = {
        {"all five", [](auto&, const auto&) {}, {"argument", ConfigurationSource::ARGUMENT}},
        {"no argument",
         [](auto& s, const auto& k) { s.arguments.erase(k); },
         {"environment", ConfigurationSource::ENVIRONMENT}},
        {"empty argument counts as none",
         [](auto& s, const auto& k) { s.arguments[k] = ""; },
         {"environment", ConfigurationSource::ENVIRONMENT}},
        {"no environment",
         [](auto& s, const auto& k) {
             s.arguments.erase(k);
             s.environment.clear();
         },
         {"dotenv", ConfigurationSource::DOTENV_FILE}},
        {"only files and defaults",
         [](auto& s, const auto& k) {
             s.arguments.erase(k);
             s.environment.clear();
             s.dotenv.clear();
         },
         {"properties", ConfigurationSource::APPLICATION_PROPERTIES}},
        {"only defaults",
         [](auto& s, const auto& k) {
             s.arguments.erase(k);
             s.environment.clear();
             s.dotenv.clear();
             s.applicationProperties.clear();
         },
         {"built-in", ConfigurationSource::BUILT_IN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since weaken erases entries and a shared object would carry
        // those losses into the next case.
        auto sources = allFive(key);
        c.weaken(sources, key);
        // Compares value and source together, so the right text credited to the wrong source fails
        // too.
        EXPECT_EQ(CliConfiguration(sources).find(key), c.expected);
    }
}

TEST(CliConfigurationTest, EnvironmentAndDotenvTakeTheKeyOrItsUnderscoreForm) {
    EXPECT_EQ(CliConfiguration::environmentName("keldrow.client.request-timeout"),
              "KELDROW_CLIENT_REQUEST_TIMEOUT");
    // The conversion adds no prefix of its own: dots and hyphens become underscores, letters
    // become upper case, and backend.url gives BACKEND_URL.
    EXPECT_EQ(CliConfiguration::environmentName("backend.url"), "BACKEND_URL");

    CliConfiguration::Sources sources;
    // The exact key is accepted in the environment as well, although many shells cannot set a
    // variable whose name has a dot in it.
    sources.environment["keldrow.exact"] = "exact";
    sources.dotenv["KELDROW_CLI_HOME"] = "/from/dotenv";
    sources.applicationProperties["KELDROW_CLI_HOME"] = "/not/an/environment/form";
    const CliConfiguration configuration(sources);
    EXPECT_EQ(configuration.text("keldrow.exact"), "exact");
    EXPECT_EQ(configuration.text("keldrow.cli.home"), "/from/dotenv");
    EXPECT_EQ(configuration.text("missing.key"), std::nullopt);
}

TEST(CliConfigurationTest, ExpandsReferences) {
    struct Case {
        std::string name;
        std::string value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "no references", "no references"},
        {"key", "${known}/x", "value/x"},
        {"environment name", "${KELDROW_BACKEND_URL:https://fallback}", "https://from-env"},
        {"default used", "${missing:fallback}", "fallback"},
        {"empty default", "[${missing:}]", "[]"},
        {"nested default", "${a:${b:x}}", "x"},
        {"nested default second", "${a:${known:x}}", "value"},
        {"default holding a colon", "${missing:https://h:8443}", "https://h:8443"},
        {"reference in name", "${${indirect}}", "value"},
        {"two references", "${known}-${known}", "value-value"},
        {"escaped", "\\${known}", "${known}"},
        {"chained", "${chain}", "value/deeper"},
        {"lone dollar", "cost $5", "cost $5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliConfiguration::Sources sources;
        sources.builtIn["known"] = "value";
        sources.builtIn["indirect"] = "known";
        // Makes a referenced value contain a reference itself, so ${chain} has to be expanded
        // twice: first to ${known}/deeper, then to value/deeper.
        sources.builtIn["chain"] = "${known}/deeper";
        sources.environment["KELDROW_BACKEND_URL"] = "https://from-env";
        // The tested text sits in the application properties while the names it refers to sit in
        // other sources, so a reference has to search the sources again and not just the one it
        // was found in.
        sources.applicationProperties["subject"] = c.value;
        EXPECT_EQ(CliConfiguration(sources).text("subject"), c.expected);
    }
}

TEST(CliConfigurationTest, ReferenceResolvesThroughTheWholeChain) {
    CliConfiguration::Sources sources;
    // Two built-in values lean on each other and finally on an argument: the ca path needs
    // keldrow.cli.home, which needs user.home, giving /home/op/.keldrow-cli/ca. The reported
    // source stays BUILT_IN, because it describes the key that was asked for and not the values
    // that went into it.
    sources.builtIn["keldrow.cli.home"] = "${user.home}/.keldrow-cli";
    sources.builtIn["keldrow.cli.ca.home"] = "${keldrow.cli.home}/ca";
    sources.arguments["user.home"] = "/home/op";
    CliConfiguration configuration(sources);
    EXPECT_EQ(configuration.find("keldrow.cli.ca.home"),
              (ConfigurationValue{"/home/op/.keldrow-cli/ca", ConfigurationSource::BUILT_IN}));

    // The environment now outranks the built-in keldrow.cli.home, so the derived ca path follows
    // it and user.home no longer matters.
    sources.environment["KELDROW_CLI_HOME"] = "/srv/keldrow";
    EXPECT_EQ(CliConfiguration(sources).text("keldrow.cli.ca.home"), "/srv/keldrow/ca");
}

TEST(CliConfigurationTest, RefusesBrokenReferences) {
    struct Case {
        std::string name;
        std::string value;
        std::string message;
    };
    // The message names the key at which the fault shows. In the cycle case subject leads to
    // loop.a, then loop.b, then loop.a again, so loop.a is reported and not subject. The default
    // in ${loop.a:x} does not break the cycle, since loop.a does have an entry. An unclosed
    // reference is refused even though it carries a default.
    const std::vector<Case> cases = {
        {"undefined", "${nowhere}", "Configuration key subject refers to nowhere, which has no value."},
        {"unterminated", "${nowhere:x",
         "Configuration key subject has a reference without its closing brace."},
        {"self", "${subject}", "Configuration key subject refers to itself."},
        {"cycle", "${loop.a}", "Configuration key loop.a refers to itself."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliConfiguration::Sources sources;
        sources.builtIn["subject"] = c.value;
        sources.builtIn["loop.a"] = "${loop.b}";
        sources.builtIn["loop.b"] = "${loop.a:x}";
        // Built outside the try block on purpose: a broken reference must not stop construction,
        // it fails when the key is read.
        const CliConfiguration configuration(sources);
        try {
            configuration.text("subject");
            ADD_FAILURE() << "no failure";
        } catch (const ConfigurationError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(CliConfigurationTest, TakesDefinitionArgumentsOutOfTheList) {
    // Covers both outcomes for texts starting with -D. A definition needs a name and an equals
    // sign, so -D=x and -Dflag stay in the list for the command itself. The first equals sign
    // splits, which makes the value of c x=y; the later -Da.b=2 replaces the earlier one; -Dempty=
    // is a definition with an empty value. What remains keeps its order.
    std::vector<std::string> arguments = {"-Da.b=1", "cert",    "-D=x",        "-Dflag",  "list",
                                          "-Dc=x=y", "-Da.b=2", "--team-code", "-Dempty="};
    const auto definitions = CliConfiguration::takeArguments(arguments);
    EXPECT_EQ(arguments, (std::vector<std::string>{"cert", "-D=x", "-Dflag", "list", "--team-code"}));
    EXPECT_EQ(definitions, (CliConfiguration::Entries{{"a.b", "2"}, {"c", "x=y"}, {"empty", ""}}));

    std::vector<std::string> plain = {"version", "--help"};
    EXPECT_TRUE(CliConfiguration::takeArguments(plain).empty());
    EXPECT_EQ(plain, (std::vector<std::string>{"version", "--help"}));
}

// An entry that exists but is empty still counts as given here, so the default does not fill it.
// Reading that key then yields no value, because lookups treat empty text as none.
TEST(CliConfigurationTest, SetDefaultPropertyKeepsAnyGivenValue) {
    CliConfiguration::Sources sources;
    sources.arguments["keldrow.log.host-name"] = "given";
    sources.arguments["keldrow.empty"] = "";
    CliConfiguration configuration(sources);
    configuration.setDefaultProperty("keldrow.log.host-name", "localhost");
    configuration.setDefaultProperty("keldrow.log.qualified-host-name", "localhost");
    configuration.setDefaultProperty("keldrow.empty", "filled");
    EXPECT_EQ(configuration.text("keldrow.log.host-name"), "given");
    EXPECT_EQ(configuration.text("keldrow.log.qualified-host-name"), "localhost");
    EXPECT_EQ(configuration.text("keldrow.empty"), std::nullopt);
}

TEST(CliConfigurationTest, ReadsDurations) {
    struct Case {
        std::string text;
        std::optional<std::chrono::milliseconds> expected;
    };
    // A bare number means seconds, and outer blanks and letter case are ignored. Fractions must
    // come out as whole milliseconds and need a unit, so 1.5s is 1500ms while 1.5ms and 1.5 are
    // refused. The ISO form adds its parts, P1DT1H being 24 + 1 = 25 hours, and needs the T before
    // hours, hence no P1H. Signs, inner blanks and oversized numbers give no value instead of a
    // wrong one.
    const std::vector<Case> cases = {
        {"60s", 60s},
        {"60", 60s},
        {" 10S ", 10s},
        {"250ms", 250ms},
        {"2m", 2min},
        {"1h", 1h},
        {"1d", 24h},
        {"1.5s", 1500ms},
        {"PT1M", 1min},
        {"pt30s", 30s},
        {"PT1.5S", 1500ms},
        {"P1DT1H", 25h},
        {"", std::nullopt},
        {"s", std::nullopt},
        {"-5s", std::nullopt},
        {"5 s", std::nullopt},
        {"1.5ms", std::nullopt},
        {"1.5", std::nullopt},
        {"PT", std::nullopt},
        {"P1H", std::nullopt},
        {"sixty", std::nullopt},
        {"99999999999999s", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDuration(c.text), c.expected);
    }

    CliConfiguration::Sources sources;
    sources.builtIn["keldrow.client.request-timeout"] = "60s";
    sources.builtIn["bad"] = "soon";
    const CliConfiguration configuration(sources);
    EXPECT_EQ(configuration.duration("keldrow.client.request-timeout"), 60s);
    // parseDuration reports bad text as no value, whereas duration turns both bad text and an
    // absent key into a ConfigurationError, so its callers need no check of their own.
    EXPECT_THROW(configuration.duration("bad"), ConfigurationError);
    EXPECT_THROW(configuration.duration("missing"), ConfigurationError);
}

TEST(CliConfigurationTest, ReadsFlags) {
    CliConfiguration::Sources sources;
    sources.builtIn["on"] = "TRUE";
    sources.builtIn["off"] = " false ";
    sources.builtIn["odd"] = "maybe";
    const CliConfiguration configuration(sources);
    // In the first two calls the fallback is the opposite of the stored value, so returning the
    // fallback by mistake would show. It is used for an absent key, not for text that is neither
    // true nor false: that throws.
    EXPECT_TRUE(configuration.flag("on", false));
    EXPECT_FALSE(configuration.flag("off", true));
    EXPECT_TRUE(configuration.flag("missing", true));
    EXPECT_THROW(configuration.flag("odd", false), ConfigurationError);
}

// Gives each test its own working directory with a config folder in it, ready for write to place
// .env and application.properties where load looks for them.
class CliConfigurationFilesTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(directory_ / "config"); }
    void write(const std::filesystem::path& relative, const std::string& text) {
        std::ofstream(directory_ / relative, std::ios::binary) << text;
    }
    // Must stay declared before directory_, which is initialised from it. It also owns the
    // directory, so it has to live as long as the test uses the path.
    const keldrow::testing::TempDirectory temporary_;
    const std::filesystem::path directory_ = temporary_.path();
};

TEST_F(CliConfigurationFilesTest, LoadsTheWorkingDirectoryFilesAndBuiltIns) {
    write(".env", "KELDROW_CLI_JWT_DIAGNOSTICS_ENABLED=true\n");
    write("config/application.properties",
          "keldrow.cli.jwt.diagnostics.enabled=false\nkeldrow.cli.ca.home=/props/ca\n");
    // Passing user.home as an argument makes the derived paths independent of the home of whoever
    // runs the tests.
    const auto configuration = CliConfiguration::load({{"user.home", "/home/op"}}, directory_);

    EXPECT_EQ(configuration.find("keldrow.cli.jwt.diagnostics.enabled"),
              (ConfigurationValue{"true", ConfigurationSource::DOTENV_FILE}));
    EXPECT_EQ(configuration.find("keldrow.cli.ca.home"),
              (ConfigurationValue{"/props/ca", ConfigurationSource::APPLICATION_PROPERTIES}));
    EXPECT_EQ(configuration.text("user.dir"), directory_.string());
    // load also sees the real environment of the test process. A KELDROW_CLI_HOME set there would
    // outrank the built-in home and move the session path, so the check is made only when it is
    // unset.
    if (std::getenv("KELDROW_CLI_HOME") == nullptr) {
        EXPECT_EQ(configuration.text("keldrow.cli.session.path"), "/home/op/.keldrow-cli/session.json");
    }
    EXPECT_EQ(configuration.text("keldrow.application.version"), "1.0.0-57");
    EXPECT_EQ(configuration.text("keldrow.certificate.identity.uuid"), productIdentityUuidText());
}

TEST_F(CliConfigurationFilesTest, MissingFilesCountAsEmpty) {
    // The fixture has already created the config folder, so it is removed here to cover a missing
    // directory as well as missing files.
    std::filesystem::remove_all(directory_ / "config");
    const auto configuration = CliConfiguration::load({}, directory_);
    EXPECT_EQ(configuration.find("keldrow.client.request-timeout")->source, ConfigurationSource::BUILT_IN);
}

TEST(CliConfigurationDefaultsTest, TableHoldsEveryKeyOnce) {
    // Counting per key exposes a key that was entered twice, which would otherwise leave it to the
    // lookup which of the two defaults applies.
    std::map<std::string_view, int> seen;
    for (const auto& setting : builtInDefaults()) {
        ++seen[setting.key];
    }
    for (const auto& [key, count] : seen) {
        SCOPED_TRACE(std::string(key));
        EXPECT_EQ(count, 1);
    }
    EXPECT_TRUE(seen.contains(keys::cliHome));
    EXPECT_TRUE(seen.contains(keys::backendUrl));
}

}  // namespace
}  // namespace keldrow::cli::config
