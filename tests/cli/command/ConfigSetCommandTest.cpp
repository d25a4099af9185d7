/*
 * Drives the `config set` command line end to end and checks exit status, console text and the
 * connection file at run.file. Commands run within one test share that file, so a later run builds
 * on what an earlier one stored. Successful saves are read back through a store opened on the same
 * path, while rejected input has to leave no file behind. Errors come out in two forms: a general
 * failure sentence with the detail in the log, or the configuration's own message followed by a
 * correlation id.
 */
#include "cli/command/ConfigSetCommand.h"

#include <gtest/gtest.h>

#include "cli/command/ConfigCommandTestSupport.h"
#include "cli/config/CliConnectionStore.h"
#include "support/LogCapture.h"

namespace keldrow::cli::command {
namespace {

using client::tls::origin::TlsOrigin;
using keldrow::testing::LogCapture;
using keldrow::testing::readFile;
using keldrow::testing::row;

class ConfigSetCommandTest : public ::testing::Test {
  protected:
    // Built anew from the current value of run.file on each call, so no store object is kept
    // across command runs.
    config::CliConnectionStore store() const { return config::CliConnectionStore(run.file); }
    testing::ProgramRun run;
};

TEST_F(ConfigSetCommandTest, SavesThePreferencesAndShowsWhatIsStored) {
    // The origin goes in with blanks around it, an upper-case host and no port, and must come out
    // trimmed, lower-cased and with :443 added. The team code keeps its case as typed.
    ASSERT_EQ(
        run.execute({"config", "set", "--base-url", " https://PKI.example.com ", "--team-code", "Acme"}), 0);
    EXPECT_EQ(run.out(), "CLI preferences saved\n" + row("File", run.file.string()) +
                             row("Origin", "https://pki.example.com:443") + row("Team Code", "Acme") +
                             row("Environment", "<none>") + row("TLS Trust Mode", "System"));
    EXPECT_EQ(run.err(), "");

    // Only the environment is supplied here, so the origin and team code of the first run must
    // survive: an update merges into the active connection instead of replacing it.
    ASSERT_EQ(run.execute({"config", "set", "--environment", "Prod"}), 0);
    EXPECT_EQ(run.out(), "CLI preferences saved\n" + row("File", run.file.string()) +
                             row("Origin", "https://pki.example.com:443") + row("Team Code", "Acme") +
                             row("Environment", "Prod") + row("TLS Trust Mode", "System"));
    EXPECT_EQ(store().activeOrigin(), TlsOrigin::normalize("https://pki.example.com"));
}

TEST_F(ConfigSetCommandTest, ATeamCodeAloneGoesToTheDefaultOriginWhenNoneIsActive) {
    ASSERT_EQ(run.execute({"config", "set", "--team-code", "acme"}), 0);
    // With neither --base-url nor a stored active origin, the team code is filed under the
    // application's default origin, which also becomes the active one.
    const TlsOrigin local = TlsOrigin::normalize("https://localhost:15080");
    EXPECT_EQ(store().activeOrigin(), local);
    EXPECT_EQ(store().find(local)->teamCode(), "acme");
    EXPECT_NE(run.out().find(row("Origin", "https://localhost:15080")), std::string::npos);
}

TEST_F(ConfigSetCommandTest, WithoutAnySuppliedValueNothingIsStored) {
    // Empty and blank values count as not supplied, so all three command lines amount to a bare
    // `config set`.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"config", "set"},
          {"config", "set", "--team-code", ""},
          {"config", "set", "--base-url", "  ", "--environment", "\t"}}) {
        // The argument count tells the cases apart in a failure report: 2, 4 and 6.
        SCOPED_TRACE(arguments.size());
        // The capture has to exist before the command runs, because the hint naming the accepted
        // options is expected in the log and not as the start of the console error.
        LogCapture log("keldrow.cli.command.ConfigSetCommand");
        EXPECT_EQ(run.execute(arguments), 1);
        EXPECT_EQ(run.out(), "");
        // rfind with position 0 can only match at the very start, so this is a prefix test that
        // leaves the rest of the line open.
        EXPECT_EQ(run.err().rfind("CLI preference update failed could not be completed safely.", 0), 0u)
            << run.err();
        EXPECT_TRUE(log.contains("Provide at least one of --base-url, --team-code, or --environment"));
        EXPECT_FALSE(std::filesystem::exists(run.file));
    }
}

TEST_F(ConfigSetCommandTest, AConfigurationFailureShowsItsOwnMessage) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Each URL breaks one rule: the scheme, plain HTTP to a host that is not loopback, and a
    // fragment.
    const std::vector<Case> cases = {
        {{"--base-url", "ftp://pki.example.com"}, "Backend base URL must use http or https"},
        {{"--base-url", "http://pki.example.com"},
         "Plain HTTP is only allowed for localhost/loopback backend URLs"},
        {{"--base-url", "https://pki.example.com#x"},
         "Backend base URL must contain a host and no user information or fragment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        auto arguments = c.arguments;
        // Works on the copy, turning for instance the two option words into a four-word command
        // line while the table entry stays as it is.
        arguments.insert(arguments.begin(), {"config", "set"});
        EXPECT_EQ(run.execute(arguments), 1);
        EXPECT_EQ(run.out(), "");
        // The correlation id is left out of the comparison, which stops right after its opening
        // bracket.
        EXPECT_EQ(run.err().rfind(c.message + " [correlationId=", 0), 0u) << run.err();
        EXPECT_FALSE(std::filesystem::exists(run.file));
    }
}

TEST_F(ConfigSetCommandTest, AnUnwritableConnectionFileIsReported) {
    // A plain file where the connection file's directory should be.
    keldrow::testing::writeFile(run.home / "blocker", "");
    // The expected message quotes this new path, so the command must pick up run.file when it
    // executes and not when the fixture is built.
    run.file = run.home / "blocker" / "config.json";
    EXPECT_EQ(run.execute({"config", "set", "--base-url", "https://pki.example.com"}), 1);
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(
        run.err().rfind(
            "Unable to save CLI connection configuration at " + run.file.string() + " [correlationId=", 0),
        0u)
        << run.err();
}

TEST_F(ConfigSetCommandTest, TheGroupAloneSaysWhatToUse) {
    // Naming the group without a subcommand is a request for help, not an error, hence status 0.
    EXPECT_EQ(run.execute({"config"}), 0);
    EXPECT_EQ(run.out(), "Use: keldrow config set|show\n");
}

}  // namespace
}  // namespace keldrow::cli::command
