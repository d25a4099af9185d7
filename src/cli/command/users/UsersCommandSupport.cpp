/*
 * Turns raw option text into checked values, finds accounts in the server's listing, sends calls
 * with a token from the session service and prints the answers. Problems travel as exceptions:
 * util::ArgumentError for input, util::StateError for an incomplete answer, and runGuarded() turns
 * them into a report. No state is held between calls, but updateStatus() relies on an account read
 * beforehand, whose version it sends back.
 */
#include "cli/command/users/UsersCommandSupport.h"

#include <algorithm>
#include <new>

#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "client/KeldrowHttpException.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/PrintedCommand.h"
#include "util/Text.h"
#include "util/Uuid.h"

namespace keldrow::cli::command::users {

// The identifier goes in twice, as the argument and as the `--confirm` value, since
// requireConfirmation() accepts only an exact match. For `alice` the printed command names alice
// in both places.
std::string UsersCommandSupport::resetCheck(std::string_view identifier) {
    return "Run `keldrow users list` to see whether it did; a one-time credential it issued is lost, and " +
           util::PrintedCommand("keldrow users reset-password")
               .word(identifier)
               .option("--confirm", identifier)
               .quoted() +
           " issues a new one.";
}

namespace {

using auth::api::CredentialStateViewResponse;
using auth::api::OneTimeCredentialIssueResponse;
using auth::api::UserAccountResponse;
using console::CliUx;

// Counted in UTF-16 units by deletionReason(). The error text there spells out 300 itself, so the
// two must change together.
constexpr std::size_t maximumReasonLength = 300;

// The white space of the address rule: ASCII only, as in the usual pattern
// "^[^@\s]+@[^@\s]+\.[^@\s]+$".
bool isAddressBlank(char c) {
    // Compared one by one instead of through isspace(), so the answer depends neither on the
    // locale nor on whether char is signed.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isEmailAddress(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), isAddressBlank) ||
        std::count(text.begin(), text.end(), '@') != 1) {
        return false;
    }
    const std::size_t at = text.find('@');
    const std::string_view domain = text.substr(at + 1);
    // Three characters is the shortest domain with a dot inside. The test also keeps
    // `domain.size() - 2` below from wrapping around, as the size is unsigned.
    if (at == 0 || domain.size() < 3) {
        return false;
    }
    // Some dot with at least one character on each side of it.
    return domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

// Not being a UUID is a normal outcome here, meaning that the identifier is a user name, so the
// parse error becomes an empty optional. Other exceptions pass through.
std::optional<util::Uuid> asUuid(std::string_view identifier) {
    try {
        return util::Uuid::parse(identifier);
    } catch (const util::ArgumentError&) {
        return std::nullopt;
    }
}

// A missing role list and an empty one both give an empty string. Otherwise the roles keep the
// server's order, with the separator placed before each one but the first.
std::string joinedRoles(const std::optional<std::vector<std::string>>& codes) {
    std::string joined;
    for (const std::string& code : codes.value_or(std::vector<std::string>{})) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += CliUx::humanRole(code);
    }
    return joined;
}

// Keeps a missing instant as an empty optional, leaving its display to row(), unlike
// instantOrNull() below.
std::optional<std::string> instantText(const std::optional<util::Instant>& instant) {
    return instant ? std::optional<std::string>(instant->toString()) : std::nullopt;
}

// The credential-state rows spell out a missing value rather than leave it blank.
std::string instantOrNull(const std::optional<util::Instant>& instant) {
    return instant ? instant->toString() : "null";
}

std::string yesNo(bool value) {
    return value ? "Yes" : "No";
}

}  // namespace

cert::api::contract::scope::PkiScope UsersCommandSupport::fixedScope() {
    return cert::api::contract::scope::PkiScope("default", "default");
}

std::string UsersCommandSupport::required(const std::optional<std::string>& value, std::string_view label) {
    if (!value || util::isBlank(*value)) {
        throw util::ArgumentError(std::string(label) + " must not be blank");
    }
    return util::trim(*value);
}

std::string UsersCommandSupport::email(const std::optional<std::string>& value) {
    // Trimming comes first, so blanks around the address are dropped, while blanks inside it still
    // fail the check.
    std::string address = required(value, "email");
    if (!isEmailAddress(address)) {
        throw util::ArgumentError("email must be a valid email address");
    }
    return address;
}

std::string UsersCommandSupport::deletionReason(const std::optional<std::string>& value) {
    std::string reason = required(value, "reason");
    // Measured after trimming, so surrounding blanks do not use up the limit: 300 units pass, 301
    // fail.
    if (util::utf16Length(reason) > maximumReasonLength) {
        throw util::ArgumentError("reason must be 300 characters or fewer");
    }
    return reason;
}

void UsersCommandSupport::requireConfirmation(std::string_view identifier,
                                              const std::optional<std::string>& confirmation) {
    // An absent confirmation is refused just like a wrong one. Callers must check this before
    // their server call, or the message's claim that nothing was attempted would be false.
    if (!confirmation || *confirmation != identifier) {
        throw util::ArgumentError(
            "--confirm must exactly match the user identifier; no operation was attempted");
    }
}

std::string UsersCommandSupport::statusCode(std::string_view value) {
    // " Active " becomes "ACTIVE" and passes; a word such as "locked" is refused here, before a
    // request is sent.
    std::string code = util::toUpperCase(util::trim(value));
    if (code != "ACTIVE" && code != "DISABLED") {
        throw util::ArgumentError("status must be active or disabled");
    }
    return code;
}

void UsersCommandSupport::requireUnprotected(const UserAccountResponse& user) {
    if (user.protectedAccount) {
        throw util::ArgumentError("The configured bootstrap administrator is protected from mutation");
    }
}

std::vector<UserAccountResponse> UsersCommandSupport::listUsers(const client::KeldrowClient& client,
                                                                session::CommandSessionService& sessions,
                                                                const client::BaseUrl& baseUrl) {
    auto users = withAccessToken(sessions, baseUrl,
                                 [&](std::string_view token) { return client.listUsers(baseUrl, token); });
    // A missing list is an error, whereas an empty list is a valid answer and is returned as such.
    if (!users) {
        throw util::StateError("The server sent no list of user accounts.");
    }
    // `*users` is not a plain local name, so without std::move the whole vector would be copied on
    // return.
    return std::move(*users);
}

// Fetches the listing anew on every call, so the version in the account returned is the one the
// server reported just now, which updateStatus() needs.
UserAccountResponse UsersCommandSupport::findUser(const client::KeldrowClient& client,
                                                  session::CommandSessionService& sessions,
                                                  const client::BaseUrl& baseUrl,
                                                  std::string_view identifier) {
    return findUser(listUsers(client, sessions, baseUrl), identifier);
}

UserAccountResponse UsersCommandSupport::findUser(const std::vector<UserAccountResponse>& users,
                                                  std::string_view identifier) {
    const std::optional<util::Uuid> id = asUuid(identifier);
    const auto found = std::find_if(users.begin(), users.end(), [&](const UserAccountResponse& user) {
        // Once the identifier parses as a UUID, user names are no longer considered. An account
        // lacking the compared field does not match, because an empty optional differs from a
        // present value.
        return id ? user.id == id : user.username == identifier;
    });
    if (found == users.end()) {
        throw util::ArgumentError("No active user found for " + std::string(identifier));
    }
    return *found;
}

// The reference points into `user`, so the account must outlive it; do not bind the result of a
// call on a temporary.
const util::Uuid& UsersCommandSupport::requireId(const UserAccountResponse& user) {
    if (!user.id) {
        throw util::StateError("The server listed the user account without its id.");
    }
    return *user.id;
}

// Like requireId(), returns a reference into the account passed in, valid only as long as that
// account.
const std::string& UsersCommandSupport::requireUsername(const UserAccountResponse& user) {
    if (!user.username) {
        throw util::StateError("The server listed the user account without its user name.");
    }
    return *user.username;
}

std::optional<UserAccountResponse> UsersCommandSupport::updateStatus(const client::KeldrowClient& client,
                                                                     const client::BaseUrl& baseUrl,
                                                                     std::string_view accessToken,
                                                                     const UserAccountResponse& user,
                                                                     std::string_view status) {
    auth::api::UpdateUserRequest request;
    request.status = statusCode(status);
    // The version as it was read ties the change to that state of the account. Taking the account
    // from an old listing would send an outdated version.
    request.expectedVersion = user.version;
    request.displayName = user.displayName;
    request.email = user.email;
    // requireId() is evaluated before the call, so an account without an id throws and no update
    // is sent.
    return client.updateUser(baseUrl, accessToken, requireId(user), request);
}

void UsersCommandSupport::display(const UserAccountResponse& user) {
    CliUx::section("\U0001F464 User");
    CliUx::row("username", user.username);
    CliUx::row("displayName", user.displayName);
    CliUx::row("email", user.email);
    CliUx::row("id", user.id ? std::optional<std::string>(user.id->toString()) : std::nullopt);
    CliUx::row("status", CliUx::humanStatus(user.status));
    CliUx::row("role", joinedRoles(user.roleCodes));
    CliUx::row("version", std::to_string(user.version));
    CliUx::row("protectedAccount", yesNo(user.protectedAccount));
}

void UsersCommandSupport::display(const CredentialStateViewResponse& state) {
    CliUx::row("username", state.username);
    CliUx::row("userId", state.userId ? std::optional<std::string>(state.userId->toString()) : std::nullopt);
    CliUx::row("credentialState", state.credentialState);
    CliUx::row("credentialIssuedAt", instantOrNull(state.credentialIssuedAt));
    CliUx::row("credentialExpiresAt", instantOrNull(state.credentialExpiresAt));
    CliUx::row("expired", yesNo(state.expired));
    // Zero and absent stay apart: a count of 0 prints as "0", a missing one as "null".
    CliUx::row("expiresInSeconds", state.expiresInSeconds ? std::to_string(*state.expiresInSeconds) : "null");
    CliUx::row("lastPasswordUpdatedAt", instantOrNull(state.lastPasswordUpdatedAt));
    CliUx::row("recommendedAction", state.recommendedAction);
}

void UsersCommandSupport::display(const OneTimeCredentialIssueResponse& credential) {
    // Shown here once and nowhere else: never logged, never stored.
    console::processConsole().write(console::CliStream::OUT, "\n");
    CliUx::section("One-time credential");
    // The secret is revealed only within this expression, and only when present; otherwise the row
    // receives an empty optional.
    CliUx::warnRow("credential", credential.oneTimeCredential
                                     ? std::optional<std::string_view>(credential.oneTimeCredential->reveal())
                                     : std::nullopt);
    CliUx::row("username", credential.username);
    CliUx::row("expiresAt", instantText(credential.credentialExpiresAt));
    CliUx::warn("This credential is shown once. Share it through an approved secure channel.");
}

void UsersCommandSupport::displayIdentity(const UserAccountResponse& user) {
    CliUx::row("username", user.username);
    CliUx::row("id", user.id ? std::optional<std::string>(user.id->toString()) : std::nullopt);
}

// Handler order matters: std::bad_alloc derives from std::exception, so the general handler must
// stay last or it would swallow the rethrow case. Something thrown that matches none of the
// handlers leaves this function.
void UsersCommandSupport::runGuarded(std::string_view action, std::string_view logCategory,
                                     std::optional<std::string_view> conflictWarning,
                                     const std::function<void()>& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        throw;  // nothing sensible can be reported without memory
    } catch (const client::KeldrowHttpException& refused) {
        // Applies only when the command supplied a warning; otherwise a 409 is reported like other
        // refusals. After the warning the function returns normally, so the caller cannot tell a
        // conflict from success by the return.
        if (conflictWarning && refused.statusCode() == 409) {
            CliUx::conflict(*conflictWarning);
            CliUx::row("correlationId", refused.correlationId());
            return;
        }
        // std::current_exception() has to be called inside the handler; outside it would yield a
        // null pointer.
        CliUx::failGracefully(action, std::current_exception(), *util::logger(std::string(logCategory)));
    } catch (const std::exception&) {
        CliUx::failGracefully(action, std::current_exception(), *util::logger(std::string(logCategory)));
    }
}

}  // namespace keldrow::cli::command::users
