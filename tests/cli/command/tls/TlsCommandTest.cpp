/*
 * Checks the `tls` command group as a whole: its text when called alone, the order and options of
 * its subcommands, and the handling of missing required options. The structure is read from the
 * command tree without executing anything, while the other tests go through the fixture's run.
 */
#include "cli/command/tls/TlsCommand.h"

#include "cli/command/tls/TlsCommandFixture.h"

namespace keldrow::cli::command::tls {
namespace {

using TlsCommandTest = testing::TlsCommandFixture;

TEST_F(TlsCommandTest, AloneItNamesItsSubCommands) {
    // The group alone explains itself and succeeds, so nothing goes to the error stream.
    const auto result = run({"tls"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "TLS trust workflow\nUse: keldrow tls tofu|trust-store|show|replace|forget\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(TlsCommandTest, TheSubCommandsComeInTheirOrderWithTheirOptions) {
    // Held in a local for the whole test, because group points into the tree it owns.
    const CliCommandLine commandLine = KeldrowCommandLineFactory::create();
    const CliCommandNode* group = commandLine.root().subcommand("tls");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->description(), "Manage origin-scoped TLS trust profiles");
    std::vector<std::string> names;
    for (const auto& child : group->subcommands()) {
        names.push_back(child->name());
    }
    // The comparison is ordered, so adding, removing or moving a subcommand has to be matched here
    // and in the usage line expected above.
    EXPECT_EQ(names, (std::vector<std::string>{"tofu", "trust-store", "show", "replace", "forget"}));

    struct Case {
        std::string command;
        std::vector<std::pair<std::string, bool>> options;  // name, required
    };
    // Required flags matter most for the commands that change trust: replace demands a fingerprint
    // and forget demands --yes, whereas tofu may be called without a fingerprint.
    const std::vector<Case> cases = {
        {"tofu", {{"--origin", true}, {"--fingerprint", false}}},
        {"trust-store", {{"--origin", true}, {"--path", true}}},
        {"show", {{"--origin", false}}},
        {"replace", {{"--origin", true}, {"--fingerprint", true}}},
        {"forget", {{"--origin", true}, {"--yes", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::pair<std::string, bool>> declared;
        for (const auto& option : group->subcommand(c.command)->options()) {
            // Options marked as standard are skipped, so the table covers just what is particular
            // to each subcommand. The order of declaration is compared too.
            if (!option->standard) {
                declared.emplace_back(option->names.front(), option->required);
            }
        }
        EXPECT_EQ(declared, c.options);
    }
}

TEST_F(TlsCommandTest, AMissingRequiredOptionIsAUsageError) {
    // Each line omits a required option: the origin for tofu, the path for trust-store, the
    // fingerprint for replace and --yes for forget. The show command has no required option and so
    // no line here.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"tls", "tofu"},
                                               {"tls", "trust-store", "--origin", "https://a.example"},
                                               {"tls", "replace", "--origin", "https://a.example"},
                                               {"tls", "forget", "--origin", "https://a.example"}}) {
        SCOPED_TRACE(arguments[1]);
        const auto result = run(arguments);
        // Usage errors end with 2, which sets them apart from a command that ran and refused with
        // 1.
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("is required"), std::string::npos) << result.err;
        // The command must be turned away before it creates a connection file.
        EXPECT_FALSE(configExists());
    }
}

}  // namespace
}  // namespace keldrow::cli::command::tls
