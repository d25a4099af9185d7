#include "cli/completion/ShellCompletionScript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/CliServices.h"
#include "cli/FakeConsole.h"
#include "cli/KeldrowCommandLineFactory.h"
#include "cli/command/CliScopedCommandSupport.h"
#include "cli/command/CompletionCommand.h"
#include "cli/command/ConfigCommand.h"
#include "cli/completion/BashCompletionGenerator.h"
#include "cli/completion/CompletionShellCandidates.h"
#include "support/Command.h"
#include "support/TempDirectory.h"
#include "util/Errors.h"

namespace keldrow::cli::completion {
namespace {

using keldrow::testing::TempDirectory;

// A tree of the program's shape, with what completion must handle: groups,
// hidden overrides, hyphenated names, an alias, value candidates and quoting.
class PlainCommand : public CliCommand {
  public:
    using CliCommand::CliCommand;
    void run() override {}
};

class TlsShowCommand final : public PlainCommand {
  public:
    TlsShowCommand() : PlainCommand("show", "Show trust [per origin]") {}
};

class TlsTofuCommand final : public PlainCommand {
  public:
    TlsTofuCommand() : PlainCommand("tofu", "Pin the server's certificate") {}
    void declare(CliCommandDeclaration& declaration) override {
        declaration.option(origin_, "--origin", "Server origin [scheme://host:port]")
            .label("ORIGIN")
            .required();
        declaration.option(mode_, "-m,--mode", "Trust mode")
            .candidates(std::vector<std::string>{"SYSTEM", "TOFU"});
        declaration.flag(force_, "--force", "Replace what's stored");
    }

  private:
    std::string origin_;
    std::string mode_;
    bool force_ = false;
};

class TlsTrustStoreCommand final : public PlainCommand {
  public:
    TlsTrustStoreCommand() : PlainCommand("trust-store", "Trust a PEM trust store") {}
};

class TlsForgetCommand final : public PlainCommand {
  public:
    TlsForgetCommand() : PlainCommand("forget", "Forget trust") {}
};

class TlsCommand final : public PlainCommand {
  public:
    TlsCommand() : PlainCommand("tls", "Manage origin-scoped TLS trust profiles") {}
    void declare(CliCommandDeclaration& declaration) override {
        declaration.subcommand<TlsShowCommand>();
        declaration.subcommand<TlsTofuCommand>();
        declaration.subcommand<TlsTrustStoreCommand>();
        declaration.subcommand<TlsForgetCommand>();
    }
};

class CertListCommand final : public command::CliScopedCommandSupport {
  public:
    CertListCommand() : command::CliScopedCommandSupport("list", "List leaf certificates") {}
    void run() override {}
};

class LogoutAllCommand final : public command::CliCommandSupport {
  public:
    LogoutAllCommand() : command::CliCommandSupport("logout-all", "Sign out everywhere") {}
    void run() override {}
};

class PickCommand final : public PlainCommand {
  public:
    PickCommand() : PlainCommand("pick", "Pick two things") {}
    void declare(CliCommandDeclaration& declaration) override {
        declaration.parameter(first_, "colour", "A colour")
            .candidates(std::vector<std::string>{"red", "green"});
        declaration.parameter(second_, "shell", "A shell").candidates(CompletionShellCandidates());
    }

  private:
    std::string first_;
    std::string second_;
};

class SampleKeldrow final : public PlainCommand {
  public:
    SampleKeldrow() : PlainCommand("keldrow", "Sample") {}
    void declare(CliCommandDeclaration& declaration) override {
        auto auth = declaration.group("auth", "Authentication commands");
        auth.subcommand<LogoutAllCommand>();
        declaration.subcommand<command::ConfigCommand>();
        declaration.subcommand<TlsCommand>();
        auto cert = declaration.group("cert", "Certificate operations");
        cert.node().alias("crt");
        cert.subcommand<CertListCommand>();
        declaration.subcommand<PickCommand>();
    }
};

CliCommandLine sampleCommandLine() {
    return CliCommandLine::create(std::make_unique<SampleKeldrow>(), [](const CliServices&) { return ""; });
}

// The program's own command line, built once for the tests that read it.
const CliCommandLine& program() {
    static const CliCommandLine commandLine = KeldrowCommandLineFactory::create();
    return commandLine;
}

// A sample tree whose completion command is the program's own.
class SampleWithCompletion final : public PlainCommand {
  public:
    SampleWithCompletion() : PlainCommand("keldrow", "Sample") {}
    void declare(CliCommandDeclaration& declaration) override {
        declaration.subcommand<command::CompletionCommand>();
        declaration.subcommand<PickCommand>();
    }
};

// The text of one generated shell function: from its header to its "}" line.
std::string functionText(const std::string& script, const std::string& header) {
    const std::size_t start = script.find(header);
    if (start == std::string::npos) {
        return "";
    }
    return script.substr(start, script.find("\n}\n", start) + 3 - start);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Sources the script into a real bash, fills COMP_WORDS and COMP_CWORD as
// readline would (the last word is the one being completed), calls the function
// that `complete -p keldrow` names and returns COMPREPLY, sorted.
class BashCompletion {
  public:
    explicit BashCompletion(const std::string& script) { std::ofstream(file_) << script; }

    std::vector<std::string> complete(const std::vector<std::string>& words) const {
        static const std::string driver =
            "source \"$1\" || exit 3\n"
            "shift\n"
            "COMP_WORDS=(\"$@\")\n"
            "COMP_CWORD=$(( $# - 1 ))\n"
            "COMPREPLY=()\n"
            "spec=$(complete -p keldrow) || exit 4\n"
            "fn=${spec##*-F }\n"
            "fn=${fn%% *}\n"
            "\"$fn\" keldrow \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        std::vector<std::string> arguments{"/bin/bash", "--norc", "--noprofile", "-c",
                                           driver,      "bash",   file_.string()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        const auto result = keldrow::testing::runCommand(arguments);
        if (result.exitCode != 0 || !result.err.empty()) {
            throw std::runtime_error("bash failed (" + std::to_string(result.exitCode) + "): " + result.err);
        }
        std::vector<std::string> reply;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                reply.push_back(line);
            }
        }
        std::sort(reply.begin(), reply.end());
        return reply;
    }

  private:
    TempDirectory dir_;
    std::filesystem::path file_ = dir_ / "keldrow.bash";
};

using Words = std::vector<std::string>;

TEST(ShellCompletionScriptTest, TheBashScriptCompletesCommandsOptionsAndValuesInARealBash) {
    const BashCompletion bash(ShellCompletionScript::bash(sampleCommandLine().root()));
    struct Case {
        Words words;
        Words reply;
    };
    const std::vector<Case> cases = {
        {{"keldrow", ""}, {"auth", "cert", "config", "crt", "pick", "tls"}},
        {{"keldrow", "c"}, {"cert", "config", "crt"}},
        {{"keldrow", "-"}, {"--help", "--version", "-V", "-h"}},
        {{"keldrow", "tls", ""}, {"forget", "show", "tofu", "trust-store"}},
        {{"keldrow", "tls", "t"}, {"tofu", "trust-store"}},
        {{"keldrow", "tls", "tofu", "--"}, {"--force", "--help", "--mode", "--origin"}},
        {{"keldrow", "tls", "tofu", "--mode", ""}, {"SYSTEM", "TOFU"}},
        {{"keldrow", "tls", "tofu", "-m", "T"}, {"TOFU"}},
        {{"keldrow", "tls", "tofu", "--origin", ""}, {}},
        {{"keldrow", "tls", "tofu", "--origin", "https://h", "--f"}, {"--force"}},
        {{"keldrow", "auth", "logout-all", "--"}, {"--base-url", "--help"}},
        // hidden overrides are not offered, visible ones are
        {{"keldrow", "cert", "list", "--"}, {"--base-url", "--help"}},
        {{"keldrow", "crt", "list", "--"}, {"--base-url", "--help"}},
        {{"keldrow", "config", ""}, {"set", "show"}},
        {{"keldrow", "config", "set", "--"}, {"--base-url", "--environment", "--help", "--team-code"}},
        {{"keldrow", "config", "set", "--team-code", "acme", "--e"}, {"--environment"}},
        // positional parameters, each with its own candidates
        {{"keldrow", "pick", ""}, {"green", "red"}},
        {{"keldrow", "pick", "red", ""}, {"bash", "zsh"}},
        {{"keldrow", "pick", "red", "zsh", ""}, {}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& word : c.words) {
            line += word + "|";
        }
        SCOPED_TRACE(line);
        EXPECT_EQ(bash.complete(c.words), c.reply);
    }
}

TEST(ShellCompletionScriptTest, HiddenOptionsAreCutOutOfTheBashFunctionsWhereTheyAreHidden) {
    const std::string script = ShellCompletionScript::bash(sampleCommandLine().root());
    const std::string root = BashCompletionGenerator::rootFunctionName("keldrow");
    const std::string certList = functionText(script, "function " + root + "_cert_list() {");
    const std::string crtList = functionText(script, "function " + root + "_crt_list() {");
    const std::string configSet = functionText(script, "function " + root + "_config_set() {");
    ASSERT_FALSE(certList.empty());
    ASSERT_FALSE(crtList.empty());
    ASSERT_FALSE(configSet.empty());
    for (const std::string name : {"--team-code", "--environment"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(contains(certList, "'" + name + "'"));
        EXPECT_FALSE(contains(crtList, "'" + name + "'"));
        EXPECT_TRUE(contains(configSet, "'" + name + "'"));
        EXPECT_TRUE(contains(configSet, "    '" + name + "')\n      return\n      ;;\n"));
    }
    EXPECT_TRUE(contains(certList, "    '--base-url')\n      return\n      ;;\n"));
    // The hyphen leaves the bash function name.
    EXPECT_TRUE(contains(script, "function " + root + "_auth_logoutall() {\n"));
}

TEST(ShellCompletionScriptTest, TheHiddenOptionTableHasAnEntryForEveryCommand) {
    ShellCompletionScript::HiddenOptionTable table;
    const CliCommandLine commandLine = sampleCommandLine();
    ShellCompletionScript::collectHiddenOptions(commandLine.root(), {}, table);
    const std::string root = BashCompletionGenerator::rootFunctionName("keldrow");
    const std::vector<std::string> scoped = {"--team-code", "--environment"};
    const ShellCompletionScript::HiddenOptionTable expected = {
        {root, {}},
        {root + "_auth", {}},
        {root + "_auth_logoutall", {}},
        {root + "_config", {}},
        {root + "_config_set", {}},
        {root + "_config_show", {}},
        {root + "_tls", {}},
        {root + "_tls_show", {}},
        {root + "_tls_tofu", {}},
        {root + "_tls_truststore", {}},
        {root + "_tls_forget", {}},
        {root + "_cert", {}},
        {root + "_cert_list", scoped},
        {root + "_crt", {}},
        {root + "_crt_list", scoped},
        {root + "_pick", {}},
    };
    EXPECT_EQ(table, expected);
}

TEST(ShellCompletionScriptTest, TheZshScriptListsFunctionsRootFirstThenDepthFirst) {
    const std::string script = ShellCompletionScript::zsh(sampleCommandLine().root());
    ASSERT_EQ(script.rfind("#compdef keldrow\n\n_keldrow() {\n", 0), 0u);
    std::vector<std::string> names;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 4 && line.compare(line.size() - 4, 4, "() {") == 0) {
            names.push_back(line.substr(0, line.size() - 4));
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "_keldrow", "_keldrow_auth", "_keldrow_auth_logout_all", "_keldrow_config",
                         "_keldrow_config_set", "_keldrow_config_show", "_keldrow_tls", "_keldrow_tls_show",
                         "_keldrow_tls_tofu", "_keldrow_tls_trust_store", "_keldrow_tls_forget",
                         "_keldrow_cert", "_keldrow_cert_list", "_keldrow_pick"}));
    // Every function ends with "}" and an empty line; then the file, autoloaded
    // as _keldrow's body, completes at once, and sourced registers the function.
    const std::string tail =
        "}\n\n"
        "if [ \"$funcstack[1]\" = \"_keldrow\" ]; then\n"
        "  _keldrow \"$@\"\n"
        "else\n"
        "  compdef _keldrow keldrow\n"
        "fi\n";
    ASSERT_GT(script.size(), tail.size());
    EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
    std::size_t closings = 0;
    for (std::size_t at = script.find("\n}\n\n"); at != std::string::npos;
         at = script.find("\n}\n\n", at + 1)) {
        ++closings;
    }
    EXPECT_EQ(closings, names.size());
    // A sub-command's function takes the words as its parent's '*::' left them
    // (its own name first) and hands the parent's back; nothing shifts them.
    const std::string root = functionText(script, "_keldrow() {");
    EXPECT_FALSE(contains(root, "_keldrow_saved_words=("));
    const std::string tofu = functionText(script, "_keldrow_tls_tofu() {");
    EXPECT_TRUE(contains(tofu,
                         "  _keldrow_saved_words=(\"${words[@]}\")\n"
                         "  _keldrow_saved_current=$CURRENT\n"
                         "  _arguments -C \\\n"));
    EXPECT_TRUE(
        contains(tofu, "  words=(\"${_keldrow_saved_words[@]}\")\n  CURRENT=$_keldrow_saved_current\n}"));
    EXPECT_FALSE(contains(script, "${words[@]:"));
    EXPECT_FALSE(contains(script, "CURRENT - 1"));
    // The sub-command is the first of the narrowed words.
    const std::string tls = functionText(script, "_keldrow_tls() {");
    EXPECT_TRUE(contains(tls, "      case $words[1] in\n        show) _keldrow_tls_show ;;\n"));
}

TEST(ShellCompletionScriptTest, ZshArgumentSpecsAreSanitisedAndQuoted) {
    const std::string script = ShellCompletionScript::zsh(sampleCommandLine().root());
    const std::string tofu = functionText(script, "_keldrow_tls_tofu() {");
    EXPECT_TRUE(contains(tofu,
                         "  _arguments -C \\\n"
                         "    '-h[Show this help message and exit.]' \\\n"
                         "    '--help[Show this help message and exit.]' \\\n"
                         "    '--origin[Server origin (scheme://host:port)]:ORIGIN:' \\\n"
                         "    '-m[Trust mode]:value:' \\\n"
                         "    '--mode[Trust mode]:value:' \\\n"
                         "    '--force[Replace what'\\''s stored]'\n"))
        << tofu;
    const std::string tls = functionText(script, "_keldrow_tls() {");
    EXPECT_TRUE(contains(tls, "        'show:Show trust (per origin)'\n"));
    EXPECT_TRUE(contains(tls, "        'tofu:Pin the server'\\''s certificate'\n"));
    EXPECT_TRUE(contains(tls, "        trust-store) _keldrow_tls_trust_store ;;\n"));
    EXPECT_TRUE(contains(tls, "    '1:command:->command' \\\n    '*::arg:->args'\n"));
    // Positions count from 1.
    const std::string pick = functionText(script, "_keldrow_pick() {");
    EXPECT_TRUE(contains(pick, "    '1:colour:' \\\n    '2:shell:'\n")) << pick;
    // Hidden overrides are left out; the visible options of config set stay.
    const std::string certList = functionText(script, "_keldrow_cert_list() {");
    EXPECT_TRUE(contains(certList, "'--base-url[Optional override: backend URL for this command]:value:'"));
    EXPECT_FALSE(contains(certList, "--team-code"));
    EXPECT_FALSE(contains(certList, "--environment"));
    const std::string configSet = functionText(script, "_keldrow_config_set() {");
    EXPECT_TRUE(contains(configSet, "'--team-code[Default team code]:value:'"));
    EXPECT_TRUE(contains(configSet, "'--environment[Default environment code]:value:'"));
}

TEST(ShellCompletionScriptTest, TheZshScriptsPassTheZshSyntaxCheck) {
    TempDirectory dir;
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"sample", ShellCompletionScript::zsh(sampleCommandLine().root())},
        {"program", ShellCompletionScript::generate("zsh", program().root())},
    };
    for (const auto& [name, script] : scripts) {
        SCOPED_TRACE(name);
        const auto file = dir / (name + ".zsh");
        std::ofstream(file) << script;
        const auto result = keldrow::testing::runCommand({"/usr/bin/zsh", "-n", file.string()});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
}

TEST(ShellCompletionScriptTest, TheProgramsBashScriptCompletesTheLiveTree) {
    const BashCompletion bash(ShellCompletionScript::generate("bash", program().root()));
    const CliCommandLine commandLine = KeldrowCommandLineFactory::create();
    Words startingWithC;
    for (const auto& child : commandLine.root().subcommands()) {
        if (child->name().rfind('c', 0) == 0) {
            startingWithC.push_back(child->name());
        }
    }
    std::sort(startingWithC.begin(), startingWithC.end());
    EXPECT_EQ(bash.complete({"keldrow", "c"}), startingWithC);
    EXPECT_EQ(bash.complete({"keldrow", "completion", ""}), (Words{"bash", "zsh"}));
    EXPECT_EQ(bash.complete({"keldrow", "config", ""}), (Words{"set", "show"}));
}

// The completion command describes the tree it runs in, not a tree of its own.
TEST(ShellCompletionScriptTest, TheCompletionCommandWritesTheScriptOfTheTreeItRunsIn) {
    config::CliConfiguration configuration{config::CliConfiguration::Sources{}};
    CliServices services{configuration};
    for (const std::string shell : {"bash", "zsh"}) {
        SCOPED_TRACE(shell);
        const testing::ConsoleCapture capture;
        CliCommandLine commandLine = CliCommandLine::create(std::make_unique<SampleWithCompletion>(),
                                                            [](const CliServices&) { return ""; });
        ASSERT_EQ(commandLine.execute({"completion", shell}, services), 0) << capture.console.err();
        EXPECT_EQ(capture.console.out(), ShellCompletionScript::generate(shell, commandLine.root()));
        EXPECT_NE(capture.console.out().find("pick"), std::string::npos);
        EXPECT_EQ(capture.console.out().find("config"), std::string::npos);
    }
}

TEST(ShellCompletionScriptTest, GenerateTakesTheShellNameInAnyCaseAndRefusesOthers) {
    EXPECT_EQ(ShellCompletionScript::generate(" BASH\t", program().root()),
              ShellCompletionScript::generate("bash", program().root()));
    EXPECT_EQ(ShellCompletionScript::generate("Zsh", program().root())
                  .rfind("#compdef keldrow\n\n_keldrow() {\n", 0),
              0u);
    for (const std::string shell : {"fish", "", "  ", "bash zsh", "sh", "powershell"}) {
        SCOPED_TRACE(shell);
        try {
            ShellCompletionScript::generate(shell, program().root());
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "Shell must be bash or zsh");
        }
    }
}

}  // namespace
}  // namespace keldrow::cli::completion
