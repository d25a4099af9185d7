/*
 * Fetches the revocation entries of one team and environment by running the client call inside the
 * session service, which supplies the access token.
 */
#include "cli/service/leaf/CertificateAuditCommandService.h"

#include "cli/session/CommandSessionService.h"
#include "client/KeldrowClient.h"

namespace keldrow::cli::service::leaf {

std::vector<keldrow::cert::api::audit::CertificateAuditEntry> CertificateAuditCommandService::listRevocations(
    const client::BaseUrl& baseUrl, std::string_view team, std::string_view environment, std::int32_t limit) {
    const keldrow::cert::api::contract::scope::PkiScope scope(team, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        // An answer without a value becomes an empty vector, so callers cannot tell it from an
        // empty list.
        return client_.listCertificateRevocations(baseUrl, token, team, environment, limit)
            .value_or(std::vector<keldrow::cert::api::audit::CertificateAuditEntry>{});
    });
}

}  // namespace keldrow::cli::service::leaf
