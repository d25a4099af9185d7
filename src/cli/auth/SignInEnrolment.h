#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/auth/JwtValidationConfirmation.h"
#include "cli/session/CliJwtVerifierPublicKeyStore.h"
#include "cli/session/TokenSessionStore.h"
#include "client/AuthTokenResponse.h"
#include "client/BaseUrl.h"
#include "client/JwtVerifierPublicKeyResponse.h"
#include "client/KeldrowClient.h"
#include "util/Secret.h"

namespace keldrow::cli::auth {

// How the sign-in ends once the server issued tokens, shared by both sign-in
// commands: fetch the server's token-verification key with its issuer and
// audience, let the user accept them, store them for the origin, then store the
// session, and show whose account it is. Nothing is written before the user
// says yes; after it the key material comes first, then the session.
class SignInEnrolment {
  public:
    // What the step is called in the messages of a command: "Initialization" for
    // the device flow, "Login" for the password sign-in.
    struct Wording {
        std::string_view stoppedStep;
    };
    static constexpr Wording deviceWording{"Initialization"};
    static constexpr Wording passwordWording{"Login"};

    SignInEnrolment(const client::KeldrowClient& client, session::TokenSessionStore& sessions,
                    JwtValidationConfirmation& confirmation,
                    const session::CliJwtVerifierPublicKeyStore& keys, std::filesystem::path keyDirectory)
        : client_(client),
          sessions_(sessions),
          confirmation_(confirmation),
          keys_(keys),
          keyDirectory_(std::move(keyDirectory)) {}

    // The server's verifier values, not inspected. A refusal or unusable answer
    // becomes the command's failure::CliUserMessageException; an unreachable server or an
    // undecodable body passes unchanged.
    client::JwtVerifierPublicKeyResponse fetchVerifierMetadata(const client::BaseUrl& baseUrl,
                                                               Wording wording) const;

    // Fails with a failure::CliUserMessageException when the session store
    // could not take a session, before the server is asked for one.
    void checkSessionStorable() const;

    // Asks the user, then stores the key material and the session. A declined
    // question stores nothing and stops with a failure::CliUserMessageException.
    // When storing fails, the server's new session is signed out again and the
    // failure::CliUserMessageException says so. Whatever stops it before the
    // store signs the session out too.
    void confirmAndStore(const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope,
                         const client::JwtVerifierPublicKeyResponse& verifier,
                         const client::AuthTokenResponse& tokens);

    // Signs out a session the server issued that the sign-in stopped before
    // storing; a failure is only logged.
    void abandon(const client::BaseUrl& baseUrl, const client::AuthTokenResponse& tokens) const noexcept;

    // The signed-in account's name rows; a failed lookup is a warning, never a
    // failure of the sign-in.
    void printSignedInUser(const client::BaseUrl& baseUrl,
                           const std::optional<util::SecretString>& accessToken,
                           spdlog::logger& log) const noexcept;

  private:
    void saveVerifierMetadata(const client::BaseUrl& baseUrl,
                              const client::JwtVerifierPublicKeyResponse& verifier) const;

    const client::KeldrowClient& client_;
    session::TokenSessionStore& sessions_;
    JwtValidationConfirmation& confirmation_;
    const session::CliJwtVerifierPublicKeyStore& keys_;
    std::filesystem::path keyDirectory_;
};

}  // namespace keldrow::cli::auth
