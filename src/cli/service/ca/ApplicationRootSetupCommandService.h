#pragma once

#include <cstdint>
#include <string_view>

#include "cert/api/contract/root/RootCaSetupResponse.h"
#include "cert/api/contract/scope/PkiScope.h"
#include "cli/session/CommandSessionService.h"
#include "client/ApplicationCaStatusResponse.h"
#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"

namespace keldrow::cli::service::ca {

// The two server calls of the Root setup ceremony: the setup, whose answer
// carries the new Root's private key exactly once, and the completion that
// acknowledges its encrypted export. Failures pass unchanged.
class ApplicationRootSetupCommandService {
  public:
    ApplicationRootSetupCommandService(session::CommandSessionService& sessions,
                                       const client::KeldrowClient& client);
    virtual ~ApplicationRootSetupCommandService() = default;

    // StateError "Server returned no Root setup answer" for a JSON null.
    virtual cert::api::contract::root::RootCaSetupResponse setup(
        const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope,
        std::string_view commonName, std::string_view organization, std::string_view organizationalUnit);

    virtual client::ApplicationCaStatusResponse complete(const client::BaseUrl& baseUrl,
                                                         const cert::api::contract::scope::PkiScope& scope,
                                                         std::int64_t expectedVersion);

  private:
    session::CommandSessionService& sessions_;
    const client::KeldrowClient& client_;
};

}  // namespace keldrow::cli::service::ca
