/*
 * Signs the user in through the browser: it starts a device authorization, prints the code and
 * address, waits for the tokens and has the enrolment service confirm and store them. The checks
 * that can fail without the user come before the browser step. Once tokens exist, a failure before
 * the confirmation step abandons them, so that the server is not left with a session nobody uses.
 * Failures derived from std::exception end in one report.
 */
#include "cli/command/auth/AuthFlowCommand.h"

#include "cli/CliServices.h"
#include "cli/auth/DeviceAuthorizationPolling.h"
#include "cli/auth/SignInEnrolment.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/session/TokenSessionStore.h"
#include "client/KeldrowClient.h"
#include "util/Log.h"

namespace keldrow::cli::command::auth {

namespace {

// The static holder keeps the logger alive, so the returned reference stays valid after the call.
spdlog::logger& log() {
    static const auto logger = util::logger("keldrow.cli.command.auth.AuthFlowCommand");
    return *logger;
}

void blankLine() {
    console::processConsole().write(console::CliStream::OUT, "\n");
}

// Has to be printed before polling starts, because the user needs the code and the address to
// approve the request that the polling waits for.
void printDeviceInstructions(const client::DeviceAuthorizationStartResponse& start,
                             std::string_view clientId) {
    blankLine();
    console::CliUx::section("\U0001F4F1 Device Flow");
    console::CliUx::row("clientId", clientId);
    console::CliUx::row("userCode", start.userCode);
    console::CliUx::row("verificationUri", start.verificationUri);
    console::CliUx::row("verificationUriComplete", start.verificationUriComplete);
    console::CliUx::row("expiresInSeconds", std::to_string(start.expiresIn));
    console::CliUx::row("pollIntervalSeconds", std::to_string(start.interval));
    blankLine();
    console::CliUx::section("\U0001F9ED Next");
    console::CliUx::row("action", "Approve in your browser; CLI will continue polling automatically");
    console::CliUx::row(
        "note",
        "If the browser asks you to change a temporary password, finish it there; this terminal "
        "continues automatically");
}

}  // namespace

void AuthFlowCommand::declareOptions(CliCommandDeclaration& declaration) {
    diag_.declare(declaration);
}

void AuthFlowCommand::run() {
    try {
        diag_.apply();
        const client::BaseUrl& baseUrl = serverUrl();
        // No overrides are passed: this command has no team or environment option, so the scope
        // comes from what the context resolves by itself.
        const auto resolved = context().resolveScope(std::nullopt, std::nullopt);
        const cert::api::contract::scope::PkiScope scope(resolved.teamCode, resolved.environment);
        const auto& client = services().get<client::KeldrowClient>();

        // Done before the server is contacted, so that the user does not approve a sign-in whose
        // session could not be stored.
        services().get<cli::auth::SignInEnrolment>().checkSessionStorable();

        console::CliUx::section("\U0001F510 Authentication");
        const auto start = console::CliUx::withSpinner("Starting OAuth device flow", [&] {
            return client.startDeviceAuthorization(baseUrl, clientId, "");
        });
        if (!start) {
            throw util::StateError("The server answered the device authorization without a body.");
        }
        printDeviceInstructions(*start, clientId);
        // Blocks until the polling ends; from here on the server has issued tokens, and the
        // command must either store or abandon them.
        const client::AuthTokenResponse tokens =
            services().get<cli::auth::DeviceAuthorizationPolling>().waitForDeviceTokens(baseUrl, clientId,
                                                                                        *start);
        auto& enrolment = services().get<cli::auth::SignInEnrolment>();
        // Declared outside the try because it is used after it. The handler rethrows, so past that
        // point it always holds a value.
        std::optional<client::JwtVerifierPublicKeyResponse> verifier;
        try {
            // Tokens limited to a password change are of no use as a session here. Throwing inside
            // the try sends them through the same abandon step as a failed metadata fetch.
            if (tokens.passwordChangeRequired) {
                throw failure::CliUserMessageException(
                    "The server returned an initial-password session for device sign-in. No session was saved. "
                    "Change "
                    "your password in the browser, then run 'keldrow auth device' again.",
                    failure::CliFailureReason::USER_INPUT);
            }
            verifier = enrolment.fetchVerifierMetadata(baseUrl, cli::auth::SignInEnrolment::deviceWording);
        } catch (...) {
            // Abandons the tokens first and then rethrows the same exception, so the final report
            // names the original cause.
            enrolment.abandon(baseUrl, tokens);
            throw;
        }
        // The verifier values go in with the tokens, since the user has to accept them before
        // anything is stored.
        enrolment.confirmAndStore(baseUrl, scope, *verifier, tokens);
        console::CliUx::success("Device authentication successful");
        enrolment.printSignedInUser(baseUrl, tokens.accessToken, log());
        blankLine();
        console::CliUx::section("\U0001F4E6 Session");
        console::CliUx::row(
            "path", services().get<session::TokenSessionStore>().sessionPathText(baseUrl.text(), scope));
    } catch (const std::exception&) {
        console::CliUx::failGracefully("Initialization failed", std::current_exception(), log());
    }
}

}  // namespace keldrow::cli::command::auth
