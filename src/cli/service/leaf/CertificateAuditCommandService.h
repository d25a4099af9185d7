#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cert/api/audit/CertificateAuditEntry.h"
#include "client/BaseUrl.h"

namespace keldrow::client {
class KeldrowClient;
}
namespace keldrow::cli::session {
class CommandSessionService;
}

namespace keldrow::cli::service::leaf {

// The server's certificate revocation audit of one scope, read with the
// session of that scope.
class CertificateAuditCommandService {
  public:
    CertificateAuditCommandService(session::CommandSessionService& sessions,
                                   const client::KeldrowClient& client)
        : sessions_(sessions), client_(client) {}
    virtual ~CertificateAuditCommandService() = default;

    // The events in the server's order; a JSON null answer gives none. The scope
    // is validated before any server contact; team and environment are sent as
    // given, and the limit unchanged.
    virtual std::vector<keldrow::cert::api::audit::CertificateAuditEntry> listRevocations(
        const client::BaseUrl& baseUrl, std::string_view team, std::string_view environment,
        std::int32_t limit);

  private:
    session::CommandSessionService& sessions_;
    const client::KeldrowClient& client_;
};

}  // namespace keldrow::cli::service::leaf
