#pragma once

#include <string_view>

#include "client/JwtVerifierPublicKeyResponse.h"

namespace keldrow::cli::auth {

// The question by which the user accepts a server's token-verification values
// before anything of the sign-in is stored.
class JwtValidationConfirmation {
  public:
    virtual ~JwtValidationConfirmation() = default;

    // True when the user accepts, false when they decline.
    virtual bool confirm(std::string_view origin, const client::JwtVerifierPublicKeyResponse& verifier) = 0;
};

// Shows the values and asks once, [y/N]: "y"/"yes" accept, an empty answer or
// "n"/"no" decline (any case, blanks around); anything else is refused with a
// failure::CliUserMessageException and not asked again.
class InteractiveJwtValidationConfirmation final : public JwtValidationConfirmation {
  public:
    bool confirm(std::string_view origin, const client::JwtVerifierPublicKeyResponse& verifier) override;

    static constexpr std::string_view prompt =
        "Accept these JWT validation values and store the local session? [y/N] ";
};

}  // namespace keldrow::cli::auth
