#pragma once

#include <string>

#include "util/Secret.h"

namespace keldrow::cli::auth {

// The console questions of the forced password change: the new password, typed
// twice without echo, and the user name of the fresh sign-in.
class CliSecretPrompt {
  public:
    virtual ~CliSecretPrompt() = default;

    // No rule on the content: the server judges the new password.
    virtual util::SecretString readNewPassword();
    // Refuses a blank answer (failure::CliUserMessageException, USER_INPUT).
    virtual std::string readUsername();
};

}  // namespace keldrow::cli::auth
