#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command {

// The base of the commands scoped to a team and an environment: the hidden
// `--team-code` and `--environment` overrides, and the scope resolved through
// the command context. A command that also needs its base URL resolves it
// first, so that a `--base-url` of the same run counts for the scope.
class CliScopedCommandSupport : public CliCommandSupport {
  public:
    using CliCommandSupport::CliCommandSupport;

    config::CliCommandContext::ResolvedScope resolveScope();

    // As the base's, and `--team-code` and `--environment` each when this run
    // was given it, or when a run without it would now resolve another value
    // for the origin (a parallel run stored one meanwhile). Call it once the
    // scope is resolved.
    util::PrintedCommand printedCommand(std::string_view words) override;

  protected:
    void declareSharedOptions(CliCommandDeclaration& declaration) override;
    void checkSharedOptions() const override;

  private:
    std::optional<std::string> teamCode_;
    std::optional<std::string> environment_;
    std::optional<config::CliCommandContext::ResolvedScope> scope_;
};

}  // namespace keldrow::cli::command
