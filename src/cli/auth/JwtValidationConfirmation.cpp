#include "cli/auth/JwtValidationConfirmation.h"

#include "cli/CliUserMessageException.h"
#include "cli/CliUx.h"
#include "cli/InteractiveInput.h"
#include "util/Text.h"

namespace keldrow::cli::auth {

bool InteractiveJwtValidationConfirmation::confirm(std::string_view origin,
                                                   const client::JwtVerifierPublicKeyResponse& verifier) {
    CliUx::section("JWT validation metadata");
    CliUx::row("origin", origin);
    CliUx::row("issuer", verifier.issuer);
    CliUx::row("audience", verifier.audience);
    CliUx::row("localStorage", "access and refresh tokens plus verifier metadata");
    const std::string answer = util::toLowerCase(util::trim(InteractiveInput::readLine(prompt)));
    if (answer == "y" || answer == "yes") {
        return true;
    }
    if (answer.empty() || answer == "n" || answer == "no") {
        return false;
    }
    throw CliUserMessageException("Please answer yes or no. No local authentication state was stored.",
                                  CliFailureReason::USER_INPUT);
}

}  // namespace keldrow::cli::auth
