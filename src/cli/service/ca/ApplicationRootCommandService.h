#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/root/RootCertificateResponse.h"
#include "cert/api/contract/root/RootRetireRequest.h"
#include "cli/session/CommandSessionService.h"
#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"
#include "util/Uuid.h"

namespace keldrow::cli::service::ca {

// The server-managed application Root of one scope: its record, its public
// certificate, and its retirement or revocation. A change reads the current
// Root and sends its versions back in the same authenticated call, so the
// retry after a 401 reads them again.
class ApplicationRootCommandService {
  public:
    struct RootRetireResult {
        cert::api::contract::root::RootRetireResponse response;
        std::int64_t expectedVersion = 0;
        std::int64_t expectedFamilyVersion = 0;
        bool operator==(const RootRetireResult&) const = default;
    };
    struct RootRevokeResult {
        cert::api::contract::root::RootRevokeResponse response;
        std::int64_t expectedVersion = 0;
        std::int64_t expectedFamilyVersion = 0;
        bool operator==(const RootRevokeResult&) const = default;
    };

    ApplicationRootCommandService(session::CommandSessionService& sessions,
                                  const client::KeldrowClient& client);
    virtual ~ApplicationRootCommandService() = default;

    virtual cert::api::contract::root::RootCertificateResponse show(const client::BaseUrl& baseUrl,
                                                                    std::string_view teamCode,
                                                                    std::string_view environment);
    virtual std::string downloadCertificate(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                            std::string_view environment);
    // Fail with ArgumentError "server Root ID does not match --root-id" or
    // StateError "server Root response did not include valid optimistic-lock
    // versions" before anything is sent.
    virtual RootRetireResult retire(const client::BaseUrl& baseUrl, const util::Uuid& rootId,
                                    std::string_view teamCode, std::string_view environment,
                                    std::optional<std::string_view> reason);
    virtual RootRevokeResult revoke(const client::BaseUrl& baseUrl, const util::Uuid& rootId,
                                    std::string_view teamCode, std::string_view environment,
                                    std::optional<std::string_view> reason);

  private:
    // Retirement or revocation: the versions read, then the one change.
    template <class Result, class Change>
    Result endRoot(const client::BaseUrl& baseUrl, const util::Uuid& rootId, std::string_view teamCode,
                   std::string_view environment, std::optional<std::string_view> reason, Change change);
    // The current Root's version and family version, once it is the named one.
    std::pair<std::int64_t, std::int64_t> expectedVersions(const client::BaseUrl& baseUrl,
                                                           std::string_view token, const util::Uuid& rootId,
                                                           std::string_view teamCode,
                                                           std::string_view environment) const;

    session::CommandSessionService& sessions_;
    const client::KeldrowClient& client_;
};

}  // namespace keldrow::cli::service::ca
