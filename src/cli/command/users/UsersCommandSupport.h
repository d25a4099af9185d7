#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/api/UserAccountResponse.h"
#include "cert/api/contract/scope/PkiScope.h"
#include "cli/session/CommandSessionService.h"
#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"

namespace keldrow::cli::command::users {

// What the `users` commands share: the input checks, the search for an account
// by user name or UUID, the status-change request, the three display blocks and
// the frame of a run. Stateless; never instantiated. The input checks and the
// search fail with util::ArgumentError, whose text the failure sink keeps for
// the log.
class UsersCommandSupport {
  public:
    UsersCommandSupport() = delete;

    // The user operations are not scoped; their session is always the one stored
    // for team "default" and environment "default".
    static cert::api::contract::scope::PkiScope fixedScope();

    // The value trimmed; `label` + " must not be blank" when it is absent or blank.
    static std::string required(const std::optional<std::string>& value, std::string_view label);
    // A trimmed value of the form local@domain.tld, with no white space and one "@".
    static std::string email(const std::optional<std::string>& value);
    // A trimmed, non-blank reason of at most 300 UTF-16 units.
    static std::string deletionReason(const std::optional<std::string>& value);
    // The confirmation must equal the identifier exactly: no trimming, no case folding.
    static void requireConfirmation(std::string_view identifier,
                                    const std::optional<std::string>& confirmation);
    // "ACTIVE" or "DISABLED", from those words in any case and surrounded by blanks.
    static std::string statusCode(std::string_view value);
    // Refuses the configured bootstrap administrator, known only by its flag.
    static void requireUnprotected(const auth::api::UserAccountResponse& user);

    // Lists the accounts through the session service and finds the identifier.
    static auth::api::UserAccountResponse findUser(const client::KeldrowClient& client,
                                                   session::CommandSessionService& sessions,
                                                   const client::BaseUrl& baseUrl,
                                                   std::string_view identifier);
    // The first account whose id equals the identifier read as a UUID (any case),
    // or, when it is no UUID, whose user name equals it exactly.
    static auth::api::UserAccountResponse findUser(const std::vector<auth::api::UserAccountResponse>& users,
                                                   std::string_view identifier);
    // Sends the account back unchanged but for its status, with its version.
    static std::optional<auth::api::UserAccountResponse> updateStatus(
        const client::KeldrowClient& client, const client::BaseUrl& baseUrl, std::string_view accessToken,
        const auth::api::UserAccountResponse& user, std::string_view status);

    // One server call of a run through the session service, with the fixed scope.
    template <class Operation>
    static auto withAccessToken(session::CommandSessionService& sessions, const client::BaseUrl& baseUrl,
                                Operation&& operation) {
        return sessions.executeWithValidAccessToken(baseUrl, fixedScope(),
                                                    std::forward<Operation>(operation));
    }

    // The listing call of a run, with the fixed scope.
    static std::vector<auth::api::UserAccountResponse> listUsers(const client::KeldrowClient& client,
                                                                 session::CommandSessionService& sessions,
                                                                 const client::BaseUrl& baseUrl);

    // The account's id, which every change needs.
    static const util::Uuid& requireId(const auth::api::UserAccountResponse& user);
    // Its user name, by which the credential operations find it.
    static const std::string& requireUsername(const auth::api::UserAccountResponse& user);

    static void display(const auth::api::UserAccountResponse& user);
    static void display(const auth::api::CredentialStateViewResponse& state);
    static void display(const auth::api::OneTimeCredentialIssueResponse& credential);
    // The rows "username" and "id" of an account as it was found.
    static void displayIdentity(const auth::api::UserAccountResponse& user);

    // The frame of one run: every failure goes to the failure sink under
    // `action`; with a `conflictWarning`, a 409 from any call prints that warning
    // and the refusal's correlation id instead, and writes no log line.
    // How to find out whether the server changed an account when no answer came.
    static constexpr std::string_view listCheck = "Run `keldrow users list` to see whether it did.";
    // The way to a credential the user can see after one was lost on its way:
    // another reset of `identifier`'s password, the command quoted for the shell.
    static std::string resetCheck(std::string_view identifier);

    static void runGuarded(std::string_view action, std::string_view logCategory,
                           std::optional<std::string_view> conflictWarning,
                           const std::function<void()>& body);
};

}  // namespace keldrow::cli::command::users
