#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandSupport.h"
#include "cli/command/JwtDiagnosticsOption.h"
#include "util/Secret.h"

namespace keldrow::cli::command::auth {

// `keldrow auth password`: sign-in with user name and password, from options,
// prompts or a password file, with the forced change of a temporary password.
// The password lives only until `run` ends, whatever the outcome.
class PasswordCommand final : public command::CliCommandSupport {
  public:
    PasswordCommand()
        : CliCommandSupport("password", "Authenticate with username/password and store local session") {}
    ~PasswordCommand() override;

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string resolveUsername() const;
    util::SecretString resolvePassword() const;
    void signIn(util::SecretString& password);
    void dropPasswordOption() noexcept;

    std::optional<std::string> username_;
    std::optional<std::string> password_;
    std::optional<std::string> passwordFile_;
    std::optional<std::string> newPasswordFile_;
    JwtDiagnosticsOption diag_;
};

}  // namespace keldrow::cli::command::auth
