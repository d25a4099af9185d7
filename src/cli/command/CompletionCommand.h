#pragma once

#include <string>

#include "cli/CliCommand.h"

namespace keldrow::cli::command {

// `keldrow completion bash|zsh`: writes the shell's completion script to
// standard output. Any other shell is a failure that ends the run with status 1.
class CompletionCommand final : public CliCommand {
  public:
    CompletionCommand() : CliCommand("completion", "Generate Bash or Zsh tab-completion script") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;

  private:
    std::string shell_;
};

}  // namespace keldrow::cli::command
