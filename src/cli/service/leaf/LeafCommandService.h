#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/leaf/LeafGenerateRequest.h"
#include "cert/api/contract/leaf/LeafListResponse.h"
#include "cert/api/contract/leaf/LeafRevokeRequest.h"
#include "client/BaseUrl.h"
#include "client/LeafArtifactDownload.h"
#include "util/Record.h"
#include "util/Secret.h"
#include "util/Uuid.h"

namespace keldrow::client {
class KeldrowClient;
}
namespace keldrow::cli::session {
class CommandSessionService;
}

namespace keldrow::cli::service::leaf {

// The one way the `cert` commands reach the server about leaf certificates.
// Each operation is one call of the command session service, which supplies a
// valid access token and repeats the whole operation once after an HTTP 401.
// Issuance and the downloads by issuance id use the session of the default
// scope, whatever scope the command resolved; listing, finding and revoking use
// the session of the scope they are given. Prints nothing, writes no files,
// catches nothing.
class LeafCommandService {
  public:
    using LeafSummary = keldrow::cert::api::contract::leaf::LeafSummary;

    struct RevokeResult {
        keldrow::cert::api::contract::leaf::LeafRevokeResponse response;
        std::int64_t expectedVersion = 0;  // the listed version the revocation was sent with
        bool operator==(const RevokeResult&) const = default;
    };

    LeafCommandService(session::CommandSessionService& sessions, const client::KeldrowClient& client)
        : sessions_(sessions), client_(client) {}
    virtual ~LeafCommandService() = default;

    // The artifact archive of an issuance anew (default scope).
    virtual std::string downloadArtifact(const client::BaseUrl& baseUrl, const util::Uuid& issuanceId,
                                         std::string_view outputProfile,
                                         const std::optional<util::SecretString>& pkcs12Password);
    // The public certificate and chain PEM (default scope).
    virtual std::string downloadCertificate(const client::BaseUrl& baseUrl, const util::Uuid& issuanceId);
    virtual std::string downloadChain(const client::BaseUrl& baseUrl, const util::Uuid& issuanceId);

    // The first listed leaf of the scope with that issuance id. Fails with the
    // user-facing failure::CliUserMessageException "Leaf issuance <id> was not found in
    // the selected scope." (CERTIFICATE_MATERIAL) naming `keldrow cert list`.
    virtual LeafSummary find(const client::BaseUrl& baseUrl, std::string_view team,
                             std::string_view environment, const util::Uuid& issuanceId);

    // Issues a leaf (default scope; the request names its own team and
    // environment). `answered` learns of the issuance as soon as the answer's
    // head shows it (client::KeldrowClient::generateLeaf).
    virtual client::LeafArtifactDownload generate(
        const client::BaseUrl& baseUrl,
        const keldrow::cert::api::contract::leaf::LeafGenerateRequest& request,
        const client::LeafIssuanceObserver& answered = {});

    // The scope's leaves; a JSON null answer counts as a listing without items.
    virtual keldrow::cert::api::contract::leaf::LeafListResponse list(const client::BaseUrl& baseUrl,
                                                                      std::string_view team,
                                                                      std::string_view environment);

    // Lists the scope and revokes the first listed leaf with the issuance id,
    // sending its listed version, in one authenticated call. Fails with
    // ArgumentError "active leaf issuance was not found: <id>" before any
    // revocation is sent; a refusal (409 for a stale version) passes unchanged.
    virtual RevokeResult revoke(const client::BaseUrl& baseUrl, std::string_view team,
                                std::string_view environment, const util::Uuid& issuanceId,
                                std::string_view reason);

  private:
    session::CommandSessionService& sessions_;
    const client::KeldrowClient& client_;
};

KELDROW_RECORD(LeafCommandService::RevokeResult, response, expectedVersion)

}  // namespace keldrow::cli::service::leaf
