/*
 * Shows the origin, issuer and audience, then turns one typed line into acceptance, refusal or an
 * exception. It stores nothing itself and leaves acting on the answer to the caller.
 */
#include "cli/auth/JwtValidationConfirmation.h"

#include "cli/console/CliUx.h"
#include "cli/console/InteractiveInput.h"
#include "cli/failure/CliUserMessageException.h"
#include "util/Text.h"

namespace keldrow::cli::auth {

bool InteractiveJwtValidationConfirmation::confirm(std::string_view origin,
                                                   const client::JwtVerifierPublicKeyResponse& verifier) {
    console::CliUx::section("JWT validation metadata");
    console::CliUx::row("origin", origin);
    console::CliUx::row("issuer", verifier.issuer);
    console::CliUx::row("audience", verifier.audience);
    console::CliUx::row("localStorage", "access and refresh tokens plus verifier metadata");
    // Trimming and lower-casing come before the comparisons, so " YES " is taken as "yes", and a
    // line of blanks becomes empty and declines.
    const std::string answer = util::toLowerCase(util::trim(console::InteractiveInput::readLine(prompt)));
    if (answer == "y" || answer == "yes") {
        return true;
    }
    if (answer.empty() || answer == "n" || answer == "no") {
        return false;
    }
    throw failure::CliUserMessageException(
        "Please answer yes or no. No local authentication state was stored.",
        failure::CliFailureReason::USER_INPUT);
}

}  // namespace keldrow::cli::auth
