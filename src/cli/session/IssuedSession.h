#pragma once

#include <functional>
#include <string>

#include "client/AuthTokenResponse.h"
#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"

namespace keldrow::cli::session {

// A session the server has just issued (a sign-in, a forced password change, a
// refresh) lives only in this run until it is stored: left unstored it stays
// live on the server with nothing that could ever end it. Every receiver hands
// it over through `keepIssuedSession`, which stores it or signs it out again.

// What the failure of a store says: `signedOut` when the issued session was
// signed out again, `leftLive` when that failed too, `serverKept` when the
// server answered with the session already held (nothing to sign out).
struct IssuedSessionWording {
    std::string signedOut;
    std::string leftLive;
    std::string serverKept;
};

// Runs `store`, which answers whether it kept the tokens, with interrupts held
// off from now until it returns or the tokens are signed out. When `store`
// fails, the tokens are signed out (unless `sameServerSession`: the server kept
// the session another copy holds) and a failure::CliUserMessageException with
// the store's failure as its cause says which. When it declines, they are
// signed out the same way and false is returned, the caller saying why.
bool keepIssuedSession(const client::KeldrowClient& client, const client::BaseUrl& baseUrl,
                       const client::AuthTokenResponse& tokens, bool sameServerSession,
                       const std::function<bool()>& store, const IssuedSessionWording& wording);

// Signs out a session this run does not keep; false (and logged) when the
// server did not confirm it. Never throws.
bool signOutIssuedSession(const client::KeldrowClient& client, const client::BaseUrl& baseUrl,
                          const client::AuthTokenResponse& tokens) noexcept;

}  // namespace keldrow::cli::session
