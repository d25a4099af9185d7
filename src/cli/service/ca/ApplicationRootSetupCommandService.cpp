/*
 * Runs the two server calls of a Root setup through the session service, which hands each lambda
 * the access token to send. Both methods get an optional answer back and treat an empty one
 * differently: setup raises StateError, because there is no key to go on with, while complete
 * falls back to a default status.
 */
#include "cli/service/ca/ApplicationRootSetupCommandService.h"

#include "util/Errors.h"

namespace keldrow::cli::service::ca {

ApplicationRootSetupCommandService::ApplicationRootSetupCommandService(
    session::CommandSessionService& sessions, const client::KeldrowClient& client)
    : sessions_(sessions), client_(client) {}

cert::api::contract::root::RootCaSetupResponse ApplicationRootSetupCommandService::setup(
    const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope,
    std::string_view commonName, std::string_view organization, std::string_view organizationalUnit) {
    auto response = sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        return client_.setupApplicationRoot(baseUrl, token, scope, commonName, organization,
                                            organizationalUnit);
    });
    if (!response) {
        throw util::StateError("Server returned no Root setup answer");
    }
    // Moved out of the local optional, so that no further copy of the private key in the answer is
    // asked for here.
    return std::move(*response);
}

client::ApplicationCaStatusResponse ApplicationRootSetupCommandService::complete(
    const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope,
    std::int64_t expectedVersion) {
    auto status = sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        return client_.completeApplicationRootSetup(baseUrl, token, scope, expectedVersion);
    });
    // An empty answer becomes a default-constructed status, so the caller gets no error for it.
    return status.value_or(client::ApplicationCaStatusResponse{});
}

}  // namespace keldrow::cli::service::ca
