#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/CliCommand.h"
#include "cli/CliCommandModel.h"

namespace keldrow::cli {

class CliServices;

// The parser over a command tree. Every command answers -h/--help; the top
// command also answers -V/--version. Statuses of `execute`:
//   0 after a command did what it was asked (warnings included), and after help
//     or version output;
//   1 when the command reported a failure (console::CliUx::failGracefully, or a
//     conflict warning saying that no change was applied), and when a failure
//     escapes a command, with its trace on standard error;
//   2 for a usage error, with the error and the command's usage on standard error.
class CliCommandLine {
  public:
    using VersionText = std::function<std::string(const CliServices&)>;

    // The tree that `top` declares, ready to parse; `versionText` gives what
    // -V/--version prints.
    static CliCommandLine create(std::unique_ptr<CliCommand> top, VersionText versionText);

    CliCommandLine(CliCommandLine&&) noexcept;
    CliCommandLine& operator=(CliCommandLine&&) noexcept;
    ~CliCommandLine();

    // The tree, for help and completion: names, descriptions, options (hidden ones
    // too), parameters and sub-commands in declaration order.
    const CliCommandNode& root() const;

    // Parses `arguments` (without the program name), runs the chosen command with
    // `services` and returns the exit status.
    int execute(std::vector<std::string> arguments, CliServices& services);

    // The usage help of the command that `path` names from the top.
    std::string help(const std::vector<std::string>& path = {}) const;

    static constexpr int usageErrorStatus = 2;
    static constexpr int failureStatus = 1;

  private:
    struct Impl;
    explicit CliCommandLine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace keldrow::cli
