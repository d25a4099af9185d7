/*
 * Holds the command tree that the parser, help and completion read. Each node owns its options,
 * parameters and children through pointers, so the references that the add methods return stay
 * valid while the lists grow. Lookup takes the first child in declaration order whose name or
 * alias matches.
 */
#include "cli/CliCommandModel.h"

#include <algorithm>

#include "cli/CliCommand.h"

namespace keldrow::cli {

CliCommandNode::CliCommandNode(std::string name, std::string description, std::unique_ptr<CliCommand> command)
    : name_(std::move(name)),
      description_(std::move(description)),
      command_(std::move(command)),
      declared_(command_ == nullptr) {}

CliCommandNode::~CliCommandNode() = default;

CliCommandNode& CliCommandNode::alias(std::string name) {
    aliases_.push_back(std::move(name));
    return *this;
}

const CliCommandNode* CliCommandNode::subcommand(std::string_view name) const {
    for (const auto& child : subcommands_) {
        if (child->name() == name ||
            std::find(child->aliases().begin(), child->aliases().end(), name) != child->aliases().end()) {
            return child.get();
        }
    }
    return nullptr;
}

CliOptionSpec& CliCommandNode::addOption(std::unique_ptr<CliOptionSpec> option) {
    return *options_.emplace_back(std::move(option));
}

CliOptionSpec& CliCommandNode::addStandardOption(std::unique_ptr<CliOptionSpec> option) {
    option->standard = true;
    // Inserting before the first declared option keeps the standard ones in the order they were
    // added: "-V" put into "-h", "--file" gives "-h", "-V", "--file".
    const auto firstDeclared =
        std::find_if(options_.begin(), options_.end(), [](const auto& o) { return !o->standard; });
    return **options_.insert(firstDeclared, std::move(option));
}

CliOptionSpec& CliCommandNode::addParameter(std::unique_ptr<CliOptionSpec> parameter) {
    return *parameters_.emplace_back(std::move(parameter));
}

CliCommandNode& CliCommandNode::addSubcommand(std::unique_ptr<CliCommandNode> node) {
    return *subcommands_.emplace_back(std::move(node));
}

}  // namespace keldrow::cli
