#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/CliCommandModel.h"

namespace keldrow::cli::completion {

// The bash and zsh completion scripts of `keldrow`, made from the command tree
// that the program parses (handed in, never built here), so every command,
// option and parameter appears without being listed here. Hidden options are
// left out of both scripts.
class ShellCompletionScript {
  public:
    ShellCompletionScript() = delete;

    // Per bash function name, the names of that command's hidden options, in
    // the order the commands were visited.
    using HiddenOptionTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

    // "bash" or "zsh", trimmed, in any case, for the tree below `root`. Any
    // other name fails with util::ArgumentError "Shell must be bash or zsh".
    static std::string generate(std::string_view shell, const CliCommandNode& root);

    // The generated bash script of a command tree, hidden options cut out.
    static std::string bash(const CliCommandNode& root);

    // The zsh script of a command tree.
    static std::string zsh(const CliCommandNode& root);

    // Adds the entry of `node` (reached by `path` from the top) and of each
    // command below it.
    static void collectHiddenOptions(const CliCommandNode& node, const std::vector<std::string>& path,
                                     HiddenOptionTable& table);

    static constexpr std::string_view scriptName = "keldrow";
};

}  // namespace keldrow::cli::completion
