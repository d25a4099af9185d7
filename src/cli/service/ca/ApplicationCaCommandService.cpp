/*
 * Runs a single status request inside the session service's token callback and turns an absent
 * answer into a client exception.
 */
#include "cli/service/ca/ApplicationCaCommandService.h"

#include "client/KeldrowClientException.h"

namespace keldrow::cli::service::ca {

ApplicationCaCommandService::ApplicationCaCommandService(session::CommandSessionService& sessions,
                                                         const client::KeldrowClient& client)
    : sessions_(sessions), client_(client) {}

client::ApplicationCaStatusResponse ApplicationCaCommandService::status(
    const client::BaseUrl& baseUrl, const cert::api::contract::scope::PkiScope& scope) {
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        auto status = client_.applicationCaStatus(baseUrl, token, scope);
        // Checked inside the callback, so the caller receives either a status or an exception,
        // never an empty optional.
        if (!status) {
            throw client::KeldrowClientException("Keldrow server returned an invalid response.");
        }
        return std::move(*status);
    });
}

}  // namespace keldrow::cli::service::ca
