#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/CliCommandModel.h"

namespace keldrow::cli {

class CliServices;
class CliCommandDeclaration;
class CliCommandLine;

// One command of the tree: a name, a description, declared options and one run
// operation. A command is built plainly (so the tree can be built for help and
// completion alone); the services it needs are there when `run` is called.
//
//     class command::VersionCommand final : public CliCommand {
//       public:
//         command::VersionCommand() : CliCommand("version", "Show the CLI version") {}
//         void run() override;
//     };
//
// and one line in the parent's `declare`: `declaration.subcommand<command::VersionCommand>();`
class CliCommand {
  public:
    CliCommand(std::string name, std::string description);
    virtual ~CliCommand();
    CliCommand(const CliCommand&) = delete;
    CliCommand& operator=(const CliCommand&) = delete;

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }

    // Declares the command's options, parameters and sub-commands. Shared option
    // sets come from base classes that declare theirs and call on.
    virtual void declare(CliCommandDeclaration& declaration);

    // Does the command's work. A failure that escapes ends the process with
    // status 1 and its trace on standard error.
    virtual void run() = 0;

  protected:
    // The process's services; only while the command runs.
    CliServices& services() const;
    // True while the command runs with the process's services.
    bool hasServices() const { return services_ != nullptr; }
    // The top of the command tree this run parsed, for commands that describe
    // the tree itself (completion); only while the command runs.
    const CliCommandNode& commandTree() const;

  private:
    friend class CliCommandLine;
    std::string name_;
    std::string description_;
    CliServices* services_ = nullptr;
    const CliCommandLine* tree_ = nullptr;
};

// Fluent settings of one declared option or parameter.
class CliOptionBuilder {
  public:
    explicit CliOptionBuilder(CliOptionSpec& spec) : spec_(spec) {}
    // Left out of help and completion, but still accepted.
    CliOptionBuilder& hidden() {
        spec_.hidden = true;
        return *this;
    }
    CliOptionBuilder& required() {
        spec_.required = true;
        return *this;
    }
    CliOptionBuilder& label(std::string label) {
        spec_.label = std::move(label);
        return *this;
    }
    // The values that completion offers; the parser does not restrict the value.
    template <class Values>
    CliOptionBuilder& candidates(const Values& values) {
        spec_.candidates.clear();
        for (const auto& value : values) {
            spec_.candidates.emplace_back(value);
        }
        return *this;
    }

  private:
    CliOptionSpec& spec_;
};

// What a command declares, in order: options bound to its members, positional
// parameters and sub-commands.
class CliCommandDeclaration {
  public:
    explicit CliCommandDeclaration(CliCommandNode& node) : node_(node) {}

    // An option taking a value ("-o,--output"); the parser stores it in `target`.
    template <class T>
    CliOptionBuilder option(T& target, std::string names, std::string description) {
        auto spec = makeOption(std::move(names), std::move(description));
        spec->minArity = 1;
        spec->maxArity = 1;
        spec->bind = valueBinder(target, *spec);
        return CliOptionBuilder(node_.addOption(std::move(spec)));
    }

    // An option without a value ("--force").
    CliOptionBuilder flag(bool& target, std::string names, std::string description);

    // The next positional parameter, named by `label`.
    template <class T>
    CliOptionBuilder parameter(T& target, std::string label, std::string description) {
        auto spec = std::make_unique<CliOptionSpec>();
        spec->label = std::move(label);
        spec->description = std::move(description);
        spec->minArity = 1;
        spec->maxArity = 1;
        spec->index = static_cast<int>(node_.parameters().size());
        spec->bind = valueBinder(target, *spec);
        return CliOptionBuilder(node_.addParameter(std::move(spec)));
    }

    // A sub-command. Its own `declare` runs when a run first needs its options or
    // sub-commands (`complete`), so that a run pays only for the commands its
    // arguments name.
    template <class Command>
    CliCommandNode& subcommand() {
        static_assert(std::is_base_of_v<CliCommand, Command>);
        return addCommand(std::make_unique<Command>());
    }

    // A group of sub-commands without a command of its own; declare its members on
    // the returned declaration.
    CliCommandDeclaration group(std::string name, std::string description);

    CliCommandNode& node() { return node_; }

    // Runs the node's own `declare` unless it has run; a group is declared with
    // its parent.
    static void complete(CliCommandNode& node);

  private:
    // Adds the option or parameter `spec` to a parser, storing its value in
    // `target`. Defined, for the value types the commands use, next to the parser
    // (CliCommand.cpp), so that the commands' sources do not include it: its
    // headers construct objects in every source at start-up.
    template <class T>
    static std::function<CLI::Option*(CLI::App&)> valueBinder(T& target, const CliOptionSpec& spec);

    std::unique_ptr<CliOptionSpec> makeOption(std::string names, std::string description);
    CliCommandNode& addCommand(std::unique_ptr<CliCommand> command);
    static std::string joinedNames(const CliOptionSpec& spec);

    CliCommandNode& node_;
};

}  // namespace keldrow::cli
