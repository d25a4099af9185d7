/*
 * Declares a thin, overridable service that joins the session service, which supplies the token,
 * to the client, which makes the request.
 */
#pragma once

#include <string_view>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/session/CommandSessionService.h"
#include "client/ApplicationCaStatusResponse.h"
#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"

namespace keldrow::cli::service::ca {

// The application CA family's status of one scope, read with a valid token.
class ApplicationCaCommandService {
  public:
    ApplicationCaCommandService(session::CommandSessionService& sessions,
                                const client::KeldrowClient& client);
    virtual ~ApplicationCaCommandService() = default;

    virtual client::ApplicationCaStatusResponse status(const client::BaseUrl& baseUrl,
                                                       const cert::api::contract::scope::PkiScope& scope);

  private:
    // Both collaborators are held by reference and not owned, so they must outlive this object.
    session::CommandSessionService& sessions_;
    const client::KeldrowClient& client_;
};

}  // namespace keldrow::cli::service::ca
