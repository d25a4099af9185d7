/*
 * Turns what commands declare into specs on the command tree, and later those specs into CLI11
 * options. A declaration stores each option with a bind function that captures the command's
 * member; when that function is run on a parser, the parser gets the member as the place for the
 * value. Sub-commands are added undeclared and filled in by `complete`. At run time a command
 * reaches its services and the tree through pointers that are null outside its run.
 */
#include "cli/CliCommand.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>

#include "cli/CliCommandLine.h"
#include "util/Errors.h"
#include "util/Uuid.h"

namespace keldrow::cli {

CliCommand::CliCommand(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {}

CliCommand::~CliCommand() = default;

// Empty, so a command without options or sub-commands need not override it.
void CliCommand::declare(CliCommandDeclaration&) {}

// Throws in the constructor and in `declare` for help, where no services are set; `hasServices`
// tests this without throwing.
CliServices& CliCommand::services() const {
    if (services_ == nullptr) {
        throw util::StateError("The command " + name_ + " has no services outside its run.");
    }
    return *services_;
}

const CliCommandNode& CliCommand::commandTree() const {
    if (tree_ == nullptr) {
        throw util::StateError("The command " + name_ + " has no command tree outside its run.");
    }
    return tree_->root();
}

// Splits the names at commas: "-o,--output" gives "-o" and "--output". Empty parts are dropped,
// but blanks are kept, so "-o, --output" would give a name with a leading space. Arity and bind
// function are left to the caller.
std::unique_ptr<CliOptionSpec> CliCommandDeclaration::makeOption(std::string names, std::string description) {
    auto spec = std::make_unique<CliOptionSpec>();
    std::size_t start = 0;
    while (start <= names.size()) {
        const std::size_t comma = names.find(',', start);
        const std::string name =
            names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty()) {
            spec->names.push_back(name);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    spec->description = std::move(description);
    return spec;
}

// Rebuilds the comma-separated form that CLI11 takes for the names of one option.
std::string CliCommandDeclaration::joinedNames(const CliOptionSpec& spec) {
    std::string joined;
    for (const auto& name : spec.names) {
        if (!joined.empty()) {
            joined.push_back(',');
        }
        joined += name;
    }
    return joined;
}

namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The text help shows for a value before parsing; none for an empty one.
template <class T>
std::optional<std::string> defaultText(const T& value) {
    // With `if constexpr` only the branch that fits T is compiled, so each may use operations the
    // other types lack. An optional is unwrapped and its content goes through again: an optional
    // path becomes a path, then a string.
    if constexpr (IsOptional<T>::value) {
        return value ? defaultText(*value) : std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value.empty() ? std::nullopt : std::optional(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return defaultText(value.string());
    } else if constexpr (std::is_same_v<T, int>) {
        // An int has no empty state, so even 0 is shown, as "(default: 0)".
        return std::to_string(value);
    } else {
        return std::nullopt;
    }
}

}  // namespace

// The returned function keeps a reference to the target and a pointer to the spec, so both must
// outlive it. The spec sits on the heap and keeps its address when its unique_ptr moves into the
// node. Since the spec is read only when the function runs, a label set afterwards through the
// builder still counts.
template <class T>
std::function<CLI::Option*(CLI::App&)> CliCommandDeclaration::valueBinder(T& target,
                                                                          const CliOptionSpec& spec) {
    const CliOptionSpec* raw = &spec;
    return [&target, raw](CLI::App& app) {
        // A positional parameter is registered by its label and returns here, so its help shows no
        // default.
        if (raw->positional()) {
            return app.add_option(raw->label, target, raw->description);
        }
        // Bound before parsing, so the target still holds its default: every
        // option with one shows it, in one form.
        std::string description = raw->description;
        if (const auto shown = defaultText(target)) {
            description += " (default: " + *shown + ")";
        }
        CLI::Option* added = app.add_option(joinedNames(*raw), target, description);
        // Otherwise CLI11 lets a vector option go on taking the words after it, among them ones
        // meant as positional parameters.
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // A list option takes one value per occurrence ("--x a --x b").
            added->allow_extra_args(false);
        }
        return added;
    };
}

// The value types of the commands' options and parameters; a link error
// naming valueBinder asks for a new line here.
#define KELDROW_VALUE_BINDER(T)                                                            \
    template std::function<CLI::Option*(CLI::App&)> CliCommandDeclaration::valueBinder<T>( \
        T & target, const CliOptionSpec& spec);
// A type without a branch of its own in `defaultText`, such as util::Uuid, shows no default in
// help.
KELDROW_VALUE_BINDER(std::string)
KELDROW_VALUE_BINDER(std::optional<std::string>)
KELDROW_VALUE_BINDER(std::vector<std::string>)
KELDROW_VALUE_BINDER(int)
KELDROW_VALUE_BINDER(std::filesystem::path)
KELDROW_VALUE_BINDER(std::optional<std::filesystem::path>)
KELDROW_VALUE_BINDER(util::Uuid)
KELDROW_VALUE_BINDER(std::optional<util::Uuid>)
#undef KELDROW_VALUE_BINDER

CliOptionBuilder CliCommandDeclaration::flag(bool& target, std::string names, std::string description) {
    auto spec = makeOption(std::move(names), std::move(description));
    // Taken before the unique_ptr is moved into the node; the bind function needs the spec's
    // address.
    CliOptionSpec* raw = spec.get();
    raw->bind = [&target, raw](CLI::App& app) {
        return app.add_flag(joinedNames(*raw), target, raw->description);
    };
    return CliOptionBuilder(node_.addOption(std::move(spec)));
}

CliCommandNode& CliCommandDeclaration::addCommand(std::unique_ptr<CliCommand> command) {
    // Stays valid after the pointer moves into the node, because the command object itself does
    // not move.
    const CliCommand& declared = *command;
    auto node = std::make_unique<CliCommandNode>(declared.name(), declared.description(), std::move(command));
    return node_.addSubcommand(std::move(node));
}

void CliCommandDeclaration::complete(CliCommandNode& node) {
    if (node.declared_) {
        return;
    }
    // Set before `declare` runs, so a nested call for the same node returns at once, and a
    // `declare` that throws is not run a second time.
    node.declared_ = true;
    CliCommandDeclaration declaration(node);
    node.command()->declare(declaration);
}

// The null command marks a node that only gathers others. The returned declaration refers to the
// new node, so what is declared on it lands in the group and not in the parent.
CliCommandDeclaration CliCommandDeclaration::group(std::string name, std::string description) {
    auto node = std::make_unique<CliCommandNode>(std::move(name), std::move(description), nullptr);
    return CliCommandDeclaration(node_.addSubcommand(std::move(node)));
}

}  // namespace keldrow::cli
