#include "cli/command/CompletionCommand.h"

#include "cli/completion/CompletionShellCandidates.h"
#include "cli/completion/ShellCompletionScript.h"
#include "cli/console/CliConsole.h"

namespace keldrow::cli::command {

void CompletionCommand::declare(CliCommandDeclaration& declaration) {
    declaration.parameter(shell_, "shell", "Shell to generate: bash or zsh")
        .required()
        .candidates(completion::CompletionShellCandidates());
}

void CompletionCommand::run() {
    // Not caught: an unknown shell escapes the run and ends it with status 1.
    console::processConsole().write(console::CliStream::OUT,
                                    completion::ShellCompletionScript::generate(shell_, commandTree()));
}

}  // namespace keldrow::cli::command
