/*
 * Signs in with a username and password taken from options, a file or the terminal, and stores the
 * session once the user has confirmed the verifier values. When the server demands an initial
 * password change, the first tokens serve only for that change and a second set is kept. run()
 * owns the password and the error reports, while signIn() does the steps in order and leaves by
 * exception on failure. The password option is wiped after the run, and by the destructor if the
 * run did not get that far.
 */
#include "cli/command/auth/PasswordCommand.h"

#include "cli/CliServices.h"
#include "cli/auth/CliSecretFileReader.h"
#include "cli/auth/InitialPasswordChangeWorkflow.h"
#include "cli/auth/SignInEnrolment.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "cli/console/InteractiveInput.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/session/TokenSessionStore.h"
#include "client/KeldrowClient.h"
#include "client/KeldrowHttpException.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command::auth {

namespace {

// The static holder keeps the logger alive for the reference that is handed out.
spdlog::logger& log() {
    static const auto logger = util::logger("keldrow.cli.command.auth.PasswordCommand");
    return *logger;
}

void blankLine() {
    console::processConsole().write(console::CliStream::OUT, "\n");
}

// For mistakes the user can correct: the message is carried in a user-message exception with the
// USER_INPUT reason.
[[noreturn]] void stop(const std::string& message) {
    throw failure::CliUserMessageException(message, failure::CliFailureReason::USER_INPUT);
}

}  // namespace

// Covers the paths on which run() was never called or was left by an exception.
PasswordCommand::~PasswordCommand() {
    dropPasswordOption();
}

void PasswordCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(username_, "--username", "Username for direct login");
    declaration.option(password_, "--password", "Password for direct login");
    declaration.option(passwordFile_, "--password-file", "Path to a file containing the current password");
    declaration.option(newPasswordFile_, "--new-password-file",
                       "Path to a file containing the replacement password for initial password change");
    diag_.declare(declaration);
}

// Wipes the characters before releasing the string, as reset() alone would leave them in freed
// memory. A second call finds no value and does nothing, so run() and the destructor may both call
// it.
void PasswordCommand::dropPasswordOption() noexcept {
    if (password_) {
        util::wipe(*password_);
        password_.reset();
    }
}

// The option wins over the prompt and is trimmed, so " ana " signs in as "ana"; a blank option
// counts as absent and leads to the prompt.
std::string PasswordCommand::resolveUsername() const {
    if (username_ && !util::isBlank(*username_)) {
        return util::trim(*username_);
    }
    console::CliUx::info("Enter your username");
    std::string answer = console::InteractiveInput::readLine("username> ");
    if (util::isBlank(answer)) {
        // Not a user-facing failure: the sink shows its generic sentence.
        throw util::StateError("Username is required");
    }
    return answer;
}

// Takes the password from the file, then the option, then the prompt. Giving both options is
// refused rather than ranked, so the user is not left guessing which one was used.
util::SecretString PasswordCommand::resolvePassword() const {
    if (password_ && passwordFile_) {
        stop("Use only one of --password or --password-file");
    }
    if (passwordFile_) {
        return cli::auth::CliSecretFileReader::read(*passwordFile_);
    }
    if (password_) {
        // A blank `--password` is an error and does not fall back to the prompt, unlike a blank
        // `--username`.
        if (util::isBlank(*password_)) {
            stop("Password is required");
        }
        return util::SecretString(*password_);
    }
    console::CliUx::info("Enter your password");
    // Read as a secret, so the typed text goes straight into a SecretString.
    util::SecretString typed = console::InteractiveInput::readSecret("password> ");
    if (util::isBlank(typed.reveal())) {
        throw util::StateError("Password is required");
    }
    return typed;
}

// The password lives here and is filled by signIn() through a reference, so it can be cleared
// after either outcome.
void PasswordCommand::run() {
    util::SecretString password;
    try {
        signIn(password);
    } catch (const client::KeldrowHttpException& refused) {
        std::exception_ptr failure = std::current_exception();
        // Only 401 is reworded as rejected credentials, with the original exception passed along;
        // another status, such as 500, is reported as it came.
        if (refused.statusCode() == 401) {
            failure = std::make_exception_ptr(failure::CliUserMessageException(
                "Credentials were rejected. No session was saved; retry with valid "
                "credentials or use 'keldrow auth "
                "device'.",
                failure::CliFailureReason::USER_INPUT, failure));
        }
        console::CliUx::failGracefully("Login failed", failure, log());
    } catch (const std::exception&) {
        console::CliUx::failGracefully("Login failed", std::current_exception(), log());
    }
    // Reached after success and after a handled failure alike; both copies of the password, the
    // local one and the option, are dropped.
    password = util::SecretString();
    dropPasswordOption();
}

// The order matters: scope and storage are checked before the user is asked for anything, and
// tokens are stored only after the verifier metadata has been fetched and a required password
// change is done.
void PasswordCommand::signIn(util::SecretString& password) {
    diag_.apply();
    const client::BaseUrl& baseUrl = serverUrl();
    const auto resolved = context().resolveScope(std::nullopt, std::nullopt);
    const cert::api::contract::scope::PkiScope scope(resolved.teamCode, resolved.environment);
    // Before anything is asked or sent: a session the store cannot take is not signed in.
    services().get<cli::auth::SignInEnrolment>().checkSessionStorable();
    const std::string username = resolveUsername();
    // Assigned to the caller's object, not to a local, so that run() can clear it even when a
    // later step throws.
    password = resolvePassword();
    const auto& client = services().get<client::KeldrowClient>();

    console::CliUx::section("\U0001F510 Authentication");
    const auto first = console::CliUx::withSpinner("Authenticating credentials",
                                                   [&] { return client.login(baseUrl, username, password); });
    if (!first) {
        throw util::StateError("The server answered the sign-in without tokens.");
    }
    auto& enrolment = services().get<cli::auth::SignInEnrolment>();
    std::optional<client::JwtVerifierPublicKeyResponse> verifier;
    // Holds the tokens that will be stored: the first answer's, or those that the password change
    // returned.
    client::AuthTokenResponse kept;
    try {
        // Fetched before the branch below because the password change needs the metadata as well.
        verifier = enrolment.fetchVerifierMetadata(baseUrl, cli::auth::SignInEnrolment::passwordWording);
        if (first->passwordChangeRequired) {
            std::optional<std::filesystem::path> newPasswordFile;
            if (newPasswordFile_) {
                newPasswordFile = *newPasswordFile_;
            }
            // The last argument tells the workflow whether the current password came from a file.
            kept = services().get<cli::auth::InitialPasswordChangeWorkflow>().complete(
                baseUrl, scope, *first, *verifier, username, password, newPasswordFile,
                passwordFile_.has_value());
        } else if (newPasswordFile_) {
            // Whether the option applies is known only after the login, so the refusal happens
            // inside the try and the tokens just issued are abandoned.
            stop("--new-password-file is only valid when the server requires an initial password change");
        } else {
            kept = *first;
        }
    } catch (...) {
        // The rethrow keeps the first tokens from being abandoned a second time below.
        enrolment.abandon(baseUrl, *first);
        throw;
    }
    if (first->passwordChangeRequired) {
        // The session for the change only is never stored.
        enrolment.abandon(baseUrl, *first);
    }
    // From here on only `kept` is used as the session; `verifier` has a value because each failure
    // above left the method.
    enrolment.confirmAndStore(baseUrl, scope, *verifier, kept);
    console::CliUx::success(first->passwordChangeRequired
                                ? "Password changed. You are signed in again with your new password."
                                : "Password authentication successful");
    // Uses the kept token, since after a password change the first one has been abandoned.
    enrolment.printSignedInUser(baseUrl, kept.accessToken, log());
    blankLine();
    console::CliUx::section("\U0001F4E6 Session");
    console::CliUx::row("user", username);
    console::CliUx::row("path",
                        services().get<session::TokenSessionStore>().sessionPathText(baseUrl.text(), scope));
    console::CliUx::row("tokenType", kept.tokenType);
    console::CliUx::row("expiresInSeconds", std::to_string(kept.expiresIn));
    blankLine();
    console::CliUx::section("\U0001F9ED Next");
    console::CliUx::row("command", "keldrow ping");
}

}  // namespace keldrow::cli::command::auth
