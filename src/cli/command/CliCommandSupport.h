#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandContextSupport.h"
#include "client/BaseUrl.h"
#include "util/PrintedCommand.h"

namespace keldrow::cli::command {

// The base of the commands that call a server: `--base-url`, and the base URL
// resolved through the command context. A command declares its own options in
// `declareOptions`; the shared ones are declared before them by the base, so a
// command cannot lose them.
class CliCommandSupport : public CliCommandContextSupport {
  public:
    using CliCommandContextSupport::CliCommandContextSupport;

    void declare(CliCommandDeclaration& declaration) final;

    // The validated base URL and its source; a `--base-url` becomes the stored
    // active origin.
    config::CliResolvedSetting resolveBaseUrl();

    // The resolved base URL as the value every server call of this run is
    // handed: resolved and parsed once, on first use.
    const client::BaseUrl& serverUrl();

    // A command to print for the user, to run against what this run acted on:
    // `words`, then the options of this run that it needs to reach the same
    // server: `--base-url` when this run was given one, or when a run without
    // it would now choose another origin (a parallel run chose one meanwhile).
    // Call it once the base URL is resolved.
    virtual util::PrintedCommand printedCommand(std::string_view words);

  protected:
    // The command's own options, parameters and sub-commands.
    virtual void declareOptions(CliCommandDeclaration& declaration);
    // Option sets of the bases; a base that adds one calls its parent's first.
    virtual void declareSharedOptions(CliCommandDeclaration& declaration);
    // Refuses shared option values that would fail later in the run, before
    // `resolveBaseUrl` stores anything.
    virtual void checkSharedOptions() const;

    const std::optional<std::string>& baseUrlOption() const { return baseUrl_; }

  private:
    std::optional<std::string> baseUrl_;
    std::optional<config::CliResolvedSetting> resolvedBaseUrl_;
    std::optional<client::BaseUrl> serverUrl_;
};

}  // namespace keldrow::cli::command
