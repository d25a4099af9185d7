#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/CliCommandModel.h"

namespace keldrow::cli::completion {

// The bash completion script of a command tree, every option included (hidden
// ones too: ShellCompletionScript cuts those out). Its layout is fixed, so the
// script can be patched by text:
// - one function per command and per name it is reached by, starting with the
//   line "function NAME() {" and ending at the next line "}";
// - NAME is the root function name, then "_" and each name on the command's path
//   with every "-" removed;
// - inside a function option names are single-quoted, in the lists it offers and
//   in the case labels of options that take a value ('-o'|'--output'); a
//   single-name option with a plain value has the three-line arm
//   "    '--name')", "      return", "      ;;".
class BashCompletionGenerator {
  public:
    BashCompletionGenerator() = delete;

    static std::string generate(const CliCommandNode& root, std::string_view scriptName);

    // "_complete_" + the script name, with anything but letters, digits and "_"
    // made "_".
    static std::string rootFunctionName(std::string_view scriptName);
    static std::string functionName(std::string_view scriptName, const std::vector<std::string>& path);
};

}  // namespace keldrow::cli::completion
