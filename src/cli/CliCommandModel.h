#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace keldrow::cli {

class CliCommand;

// One option or positional parameter of a command, as help and completion see it.
struct CliOptionSpec {
    // Option names in declaration order ("-h", "--help"); empty for a parameter.
    std::vector<std::string> names;
    std::string description;
    // The value's label in usage and completion ("URL"); a parameter's name.
    std::string label;
    bool hidden = false;
    bool required = false;
    // Values taken per occurrence: 0..0 for a flag, 1..1 for a plain option; a
    // negative maximum means no limit.
    int minArity = 0;
    int maxArity = 0;
    // Position among the parameters, counted from 0; -1 for an option.
    int index = -1;
    // -h/--help and -V/--version, which the command line adds by itself.
    bool standard = false;
    // The values completion offers for the option's value or the parameter.
    std::vector<std::string> candidates;

    bool positional() const { return index >= 0; }

    // Adds the option to the parser; set by the declaration.
    std::function<CLI::Option*(CLI::App&)> bind;
};

// A node of the command tree: name, description, options, parameters and
// sub-commands in declaration order. A node without a command object is a group
// that only holds sub-commands.
class CliCommandNode {
  public:
    CliCommandNode(std::string name, std::string description, std::unique_ptr<CliCommand> command);
    ~CliCommandNode();
    CliCommandNode(const CliCommandNode&) = delete;
    CliCommandNode& operator=(const CliCommandNode&) = delete;

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    // Further names under which the parent reaches this node.
    const std::vector<std::string>& aliases() const { return aliases_; }
    CliCommandNode& alias(std::string name);

    const std::vector<std::unique_ptr<CliOptionSpec>>& options() const { return options_; }
    const std::vector<std::unique_ptr<CliOptionSpec>>& parameters() const { return parameters_; }
    const std::vector<std::unique_ptr<CliCommandNode>>& subcommands() const { return subcommands_; }
    // The sub-command reached by `name` (a name or an alias), or null.
    const CliCommandNode* subcommand(std::string_view name) const;

    // The command object, or null for a group.
    CliCommand* command() const { return command_.get(); }
    // A group cannot run by itself; it needs one of its sub-commands.
    bool runnable() const { return command_ != nullptr; }
    // False while the command's own `declare` has not run yet: a run declares
    // only the commands it can reach (CliCommandDeclaration::complete).
    bool declared() const { return declared_; }

    CliOptionSpec& addOption(std::unique_ptr<CliOptionSpec> option);
    // Puts one of the standard options before the declared ones.
    CliOptionSpec& addStandardOption(std::unique_ptr<CliOptionSpec> option);
    CliOptionSpec& addParameter(std::unique_ptr<CliOptionSpec> parameter);
    CliCommandNode& addSubcommand(std::unique_ptr<CliCommandNode> node);

  private:
    std::string name_;
    std::string description_;
    std::vector<std::string> aliases_;
    std::vector<std::unique_ptr<CliOptionSpec>> options_;
    std::vector<std::unique_ptr<CliOptionSpec>> parameters_;
    std::vector<std::unique_ptr<CliCommandNode>> subcommands_;
    std::unique_ptr<CliCommand> command_;
    bool declared_;

    friend class CliCommandDeclaration;
};

}  // namespace keldrow::cli
