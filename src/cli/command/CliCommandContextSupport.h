#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/CliCommand.h"
#include "cli/config/CliCommandContext.h"

namespace keldrow::cli::command {

// The base of every command that needs the settings chain. While the command
// runs, `context` is the process's single command context; a command object used
// outside a run (made plainly, as for help and completion) gets a context of its
// own over the defaults instead.
class CliCommandContextSupport : public CliCommand {
  public:
    using CliCommand::CliCommand;
    ~CliCommandContextSupport() override;

    // What the service wiring hands a command.
    struct Injected {
        std::optional<std::string> defaultBaseUrl;  // `backend.url`
        std::optional<std::string> cliHome;         // `keldrow.cli.home`
        config::CliCommandContext* commandContext = nullptr;
    };
    void inject(Injected injected);

    // The injected context; while running, the process's; else the fallback,
    // made once and kept.
    config::CliCommandContext& context();

    // The context of a command made without injection: the default base URL
    // (else https://localhost:15080) and `config.json` directly under the home
    // directory (else `.keldrow-cli` under the user's home). The configured
    // preferences path is not consulted.
    static std::unique_ptr<config::CliCommandContext> fallbackContext(
        const std::optional<std::string>& defaultBaseUrl, const std::optional<std::string>& cliHome);

  private:
    std::optional<std::string> defaultBaseUrl_;
    std::optional<std::string> cliHome_;
    config::CliCommandContext* commandContext_ = nullptr;
    std::unique_ptr<config::CliCommandContext> fallback_;
};

}  // namespace keldrow::cli::command
