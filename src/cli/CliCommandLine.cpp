/*
 * Builds a CLI11 parser from a tree of command nodes and runs the command that the arguments
 * choose. Nodes are bound on demand: binding declares the command, gives its options to the parser
 * and registers its children, so a parent comes before its children. A run binds the root and the
 * nodes its arguments name, a help text those along its path, and a request for the tree binds all
 * of it. Two maps link nodes and parsers, so the parse result leads back to the command object to
 * run.
 */
#include "cli/CliCommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cli/CliServices.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "util/Errors.h"

namespace keldrow::cli {

namespace {

constexpr std::string_view helpDescription = "Show this help message and exit.";
constexpr std::string_view versionDescription = "Print version information and exit.";

std::unique_ptr<CliOptionSpec> standardOption(std::vector<std::string> names, std::string_view description) {
    auto spec = std::make_unique<CliOptionSpec>();
    spec->names = std::move(names);
    spec->description = std::string(description);
    return spec;
}

// A limit of 1048576 or more becomes -1, the "no limit" of CliOptionSpec; a plain option's 1 stays
// 1.
int arity(int expected) {
    // CLI11 gives a very large number for "no limit".
    return expected >= (1 << 20) ? -1 : expected;
}

}  // namespace

struct CliCommandLine::Impl {
    // Stays declared before `app`, whose initializer reads the root's name and description.
    std::unique_ptr<CliCommandNode> root;
    CLI::App app;
    // The parser of every node added so far, both ways round.
    std::unordered_map<const CLI::App*, CliCommandNode*> nodes;
    std::unordered_map<const CliCommandNode*, CLI::App*> parsers;
    // The nodes whose options and sub-commands the parser has.
    std::unordered_set<const CliCommandNode*> bound;
    VersionText versionText;
    // Null until the first `execute`; the version callback checks for that.
    CliServices* services = nullptr;

    Impl(std::unique_ptr<CliCommandNode> top, VersionText version)
        : root(std::move(top)), app(root->description(), root->name()), versionText(std::move(version)) {
        nodes.emplace(&app, root.get());
        parsers.emplace(root.get(), &app);
    }

    // Gives the node's parser its options and parameters, and its sub-commands
    // by name and description only: help lists no more of them, and the parser
    // enters a sub-command only when an argument names it.
    void bind(CliCommandNode& node) {
        // `root`, `help` and `execute` may each ask for the same node, and CLI11 throws when an
        // option or sub-command is added twice.
        if (!bound.insert(&node).second) {
            return;
        }
        CliCommandDeclaration::complete(node);
        // Only binding the parent puts a node in this map, so `at` throws for a child that is
        // bound too early.
        CLI::App& parser = *parsers.at(&node);
        parser.set_help_flag("-h,--help", std::string(helpDescription));
        node.addStandardOption(standardOption({"-h", "--help"}, helpDescription));
        if (&node == root.get()) {
            parser.set_version_flag(
                "-V,--version",
                [this]() -> std::string {
                    // Runs during the parse, after `execute` has set the services. Capturing
                    // `this` holds when a CliCommandLine is moved, because the Impl stays where it
                    // is on the heap.
                    return services != nullptr && versionText ? versionText(*services) : "";
                },
                std::string(versionDescription));
            node.addStandardOption(standardOption({"-V", "--version"}, versionDescription));
        }
        for (const auto& list : {&node.options(), &node.parameters()}) {
            for (const auto& spec : *list) {
                // The standard options are in this list for help and completion only; the parser
                // got them above as its help and version flags.
                if (spec->standard || !spec->bind) {
                    continue;
                }
                CLI::Option* option = spec->bind(parser);
                if (spec->hidden) {
                    // CLI11 leaves an option with an empty group out of the help text but still
                    // parses it.
                    option->group("");
                }
                if (spec->required) {
                    option->required();
                }
                if (!spec->label.empty() && !spec->positional()) {
                    option->type_name(spec->label);
                }
                // The value counts are known only once the parser has the option, so a spec keeps
                // its defaults until its node is bound.
                spec->minArity = arity(option->get_items_expected_min());
                spec->maxArity = arity(option->get_items_expected_max());
            }
        }
        // One command per run: at most one sub-command, and a group needs one.
        parser.require_subcommand(node.runnable() ? 0 : 1, 1);
        for (const auto& child : node.subcommands()) {
            CLI::App* sub = parser.add_subcommand(child->name(), child->description());
            for (const auto& alias : child->aliases()) {
                sub->alias(alias);
            }
            nodes.emplace(sub, child.get());
            parsers.emplace(child.get(), sub);
        }
    }

    // Binds every node that parsing `arguments` can enter: a sub-command of a
    // bound node that one of the arguments names.
    void bindReachable(const std::vector<std::string>& arguments) {
        // Compares whole arguments wherever they stand, so an option's value that equals a
        // sub-command's name binds that one too.
        const auto named = [&arguments](const CliCommandNode& node) {
            const auto names = [&node](const std::string& argument) {
                return argument == node.name() || std::find(node.aliases().begin(), node.aliases().end(),
                                                            argument) != node.aliases().end();
            };
            return std::any_of(arguments.begin(), arguments.end(), names);
        };
        bind(*root);
        std::vector<CliCommandNode*> pending{root.get()};
        while (!pending.empty()) {
            CliCommandNode* node = pending.back();
            pending.pop_back();
            for (const auto& child : node->subcommands()) {
                if (named(*child)) {
                    // Bound before it is queued: binding declares the child's own sub-commands,
                    // which the loop looks through next.
                    bind(*child);
                    pending.push_back(child.get());
                }
            }
        }
    }

    void bindAll(CliCommandNode& node) {
        bind(node);
        for (const auto& child : node.subcommands()) {
            bindAll(*child);
        }
    }

    // The deepest command the parser reached.
    const CLI::App* selected() const {
        const CLI::App* current = &app;
        while (true) {
            // Without a filter, CLI11 returns the sub-commands that were parsed, not those that
            // exist; at most one is allowed per level, so the first is the choice.
            const auto chosen = current->get_subcommands();
            if (chosen.empty()) {
                return current;
            }
            current = chosen.front();
        }
    }
};

CliCommandLine::CliCommandLine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because a unique_ptr needs the complete Impl to
// delete it.
CliCommandLine::CliCommandLine(CliCommandLine&&) noexcept = default;
CliCommandLine& CliCommandLine::operator=(CliCommandLine&&) noexcept = default;
CliCommandLine::~CliCommandLine() = default;

CliCommandLine CliCommandLine::create(std::unique_ptr<CliCommand> top, VersionText versionText) {
    // The reference outlives the move of `top`: ownership changes hands, the command object stays
    // in place.
    const CliCommand& declared = *top;
    auto root = std::make_unique<CliCommandNode>(declared.name(), declared.description(), std::move(top));
    CliCommandDeclaration::complete(*root);
    return CliCommandLine(std::make_unique<Impl>(std::move(root), std::move(versionText)));
}

const CliCommandNode& CliCommandLine::root() const {
    // Options, value counts and sub-commands are complete only on bound nodes, so the first call
    // declares every command.
    impl_->bindAll(*impl_->root);
    return *impl_->root;
}

std::string CliCommandLine::help(const std::vector<std::string>& path) const {
    const CLI::App* parser = &impl_->app;
    impl_->bind(*impl_->root);
    std::string prefix;
    for (const auto& name : path) {
        // Gathers the names above the target only, as CLI11 adds the target's own: for the path
        // {"a", "b"} under a top command "t" the prefix is "t a" and the usage says "t a b".
        prefix += (prefix.empty() ? "" : " ") + parser->get_name();
        // Throws CLI::OptionNotFound for an unknown name. The binding that follows registers the
        // sub-commands in which the next name is looked up.
        parser = parser->get_subcommand(name);
        impl_->bind(*impl_->nodes.at(parser));
    }
    return parser->help(prefix);
}

int CliCommandLine::execute(std::vector<std::string> arguments, CliServices& services) {
    console::CliConsole& console = console::processConsole();
    impl_->services = &services;
    impl_->bindReachable(arguments);
    // CLI11 takes a vector of arguments last first: {"a", "-x"} must arrive as {"-x", "a"}.
    std::reverse(arguments.begin(), arguments.end());
    try {
        impl_->app.parse(arguments);
    } catch (const CLI::CallForHelp&) {
        // CLI11 passes the call on to the sub-command it has parsed, so this is the help of the
        // command reached, not always the top one's.
        console.write(console::CliStream::OUT, impl_->app.help());
        return 0;
    } catch (const CLI::CallForVersion& version) {
        console.write(console::CliStream::OUT, std::string(version.what()) + "\n");
        return 0;
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return 0;
        }
        // The error may quote the person's arguments, escape sequences and all:
        // one safe line.
        console.write(console::CliStream::ERR,
                      *console::CliUx::safeLine(error.what(), "") + "\n" + impl_->app.help());
        return usageErrorStatus;
    }
    CliCommandNode& node = *impl_->nodes.at(impl_->selected());
    CliCommand* command = node.command();
    // A group has no command object; the parser's minimum of one sub-command normally ends such a
    // run earlier.
    if (command == nullptr) {
        console.write(console::CliStream::ERR, "A subcommand is required\n" + impl_->app.help());
        return usageErrorStatus;
    }
    command->services_ = &services;
    command->tree_ = this;
    // Clears both pointers on every way out, exceptions included, since the command object lives
    // on in the tree after the run.
    struct Detach {
        CliCommand* command;
        ~Detach() {
            command->services_ = nullptr;
            command->tree_ = nullptr;
        }
    } detach{command};
    // Must come before the run, or a failure reported in an earlier one would decide this status.
    console::CliUx::resetRunStatus();
    try {
        command->run();
    } catch (const std::exception& failure) {
        console::CliUx::errorTrace("", failure);
        return failureStatus;
    } catch (...) {
        console.write(console::CliStream::ERR, "unknown failure\n");
        return failureStatus;
    }
    // A failure the command reported itself (the failure sink, a conflict
    // warning) ends the run as one that escaped it does.
    return console::CliUx::runFailed() ? failureStatus : 0;
}

}  // namespace keldrow::cli
