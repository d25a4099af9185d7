#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/auth/CliSecretPrompt.h"
#include "cli/session/AccessTokenValidator.h"
#include "cli/session/TokenSessionStore.h"
#include "client/AuthTokenResponse.h"
#include "client/BaseUrl.h"
#include "client/JwtVerifierPublicKeyResponse.h"
#include "client/KeldrowClient.h"
#include "util/Secret.h"

namespace keldrow::cli::auth {

// The first sign-in with a temporary password: its token is checked against the
// verifier values just fetched (and so not yet trusted), the password is changed
// with it, the origin's earlier session is signed out and removed, and the user signs in again
// with the new password. The fresh tokens are returned for the caller to store
// once the user accepts the verifier values. Every message says whether the new
// password is already in force.
class InitialPasswordChangeWorkflow {
  public:
    InitialPasswordChangeWorkflow(const client::KeldrowClient& client, session::TokenSessionStore& sessions,
                                  const session::AccessTokenValidator& validator, CliSecretPrompt& prompt)
        : client_(client), sessions_(sessions), validator_(validator), prompt_(prompt) {}
    virtual ~InitialPasswordChangeWorkflow() = default;

    // `currentPassword` is wiped before this returns, whatever the outcome.
    virtual client::AuthTokenResponse complete(const client::BaseUrl& baseUrl,
                                               const cert::api::contract::scope::PkiScope& scope,
                                               const client::AuthTokenResponse& firstTokens,
                                               const client::JwtVerifierPublicKeyResponse& verifier,
                                               std::string_view username, util::SecretString& currentPassword,
                                               const std::optional<std::filesystem::path>& newPasswordFile,
                                               bool currentPasswordFromFile);

    static constexpr std::string_view changedPasswordMessage =
        "Your password was changed, but sign-in could not be completed. Run 'keldrow auth password' again "
        "using "
        "the new password.";

  private:
    client::AuthTokenResponse changeAndSignIn(const client::BaseUrl& baseUrl,
                                              const cert::api::contract::scope::PkiScope& scope,
                                              const client::AuthTokenResponse& firstTokens,
                                              const util::Uuid& userId, std::string_view username,
                                              util::SecretString& currentPassword,
                                              const std::optional<std::filesystem::path>& newPasswordFile,
                                              bool currentPasswordFromFile, bool& passwordChanged);

    const client::KeldrowClient& client_;
    session::TokenSessionStore& sessions_;
    const session::AccessTokenValidator& validator_;
    CliSecretPrompt& prompt_;
};

}  // namespace keldrow::cli::auth
