#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/intermediate/IntermediateCurrentResponse.h"
#include "cert/api/contract/intermediate/IntermediateHistoryResponse.h"
#include "cert/api/contract/intermediate/IntermediatePendingRequestsResponse.h"
#include "cert/api/contract/intermediate/IntermediateProvisioningResponse.h"
#include "cert/api/contract/intermediate/IntermediateRetireRequest.h"
#include "cert/api/contract/intermediate/IntermediateSignedImportResponse.h"
#include "cli/session/CommandSessionService.h"
#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"
#include "util/Uuid.h"

namespace keldrow::cli::service::ca {

// The server-managed Intermediates of one scope: reads, new requests, signed
// imports, retirement, revocation and the public downloads of the active one.
// Every operation is one authenticated call of the session service holding all
// its reads and at most one write, so the retry after a 401 reads afresh and
// the lock versions sent are those read moments before. Nothing is caught
// here: every failure reaches the command.
class IntermediateCommandService {
  public:
    using CurrentResponse = cert::api::contract::intermediate::IntermediateCurrentResponse;
    using HistoryResponse = cert::api::contract::intermediate::IntermediateHistoryResponse;
    using PendingResponse = cert::api::contract::intermediate::IntermediatePendingRequestsResponse;
    using ProvisioningResponse = cert::api::contract::intermediate::IntermediateProvisioningResponse;
    using SignedImportRequest = cert::api::contract::intermediate::IntermediateSignedImportRequest;
    using SignedImportResponse = cert::api::contract::intermediate::IntermediateSignedImportResponse;

    struct IntermediateRetireResult {
        cert::api::contract::intermediate::IntermediateRetireResponse response;
        std::int64_t expectedVersion = 0;
        std::int64_t expectedFamilyVersion = 0;
        bool operator==(const IntermediateRetireResult&) const = default;
    };
    struct IntermediateRevokeResult {
        cert::api::contract::intermediate::IntermediateRevokeResponse response;
        std::int64_t expectedVersion = 0;
        std::int64_t expectedFamilyVersion = 0;
        bool operator==(const IntermediateRevokeResult&) const = default;
    };
    struct IntermediateVersionCoordinate {
        std::int64_t intermediateVersion = 0;
        std::int64_t familyVersion = 0;
        bool operator==(const IntermediateVersionCoordinate&) const = default;
    };
    struct PublicMaterialDownload {
        std::string bytes;
        std::string filename;
        bool operator==(const PublicMaterialDownload&) const = default;
    };
    enum class PublicMaterialKind { CERTIFICATE, CHAIN };

    IntermediateCommandService(session::CommandSessionService& sessions, const client::KeldrowClient& client);
    virtual ~IntermediateCommandService() = default;

    virtual CurrentResponse current(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                    std::string_view environment);
    // Fails with StateError "No active intermediate certificate is configured"
    // before downloading anything when the scope has no active Intermediate.
    virtual PublicMaterialDownload download(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                            std::string_view environment, PublicMaterialKind kind);
    virtual HistoryResponse history(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                    std::string_view environment);
    // The listing always goes out without a name filter.
    virtual PendingResponse pending(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                    std::string_view environment, std::optional<std::string_view> name);
    virtual ProvisioningResponse provision(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                           std::string_view environment, std::string_view name,
                                           std::string_view algorithm, std::string_view subjectDn,
                                           bool replaceActive);
    virtual IntermediateRetireResult retire(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                            std::string_view environment, const util::Uuid& intermediateId,
                                            std::optional<std::string_view> reason);
    virtual IntermediateRevokeResult revoke(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                            std::string_view environment, const util::Uuid& intermediateId,
                                            std::optional<std::string_view> reason);
    virtual SignedImportResponse sendSigned(const client::BaseUrl& baseUrl, std::string_view teamCode,
                                            std::string_view environment, std::string_view name,
                                            std::string_view certificatePem, std::string_view chainPem,
                                            bool replaceActive);
    // The request is looked up among the pending ones for its version.
    virtual SignedImportResponse sendSignedByRequestId(const client::BaseUrl& baseUrl,
                                                       std::string_view teamCode, std::string_view requestId,
                                                       std::string_view environment,
                                                       std::string_view certificatePem,
                                                       std::string_view chainPem, bool replaceActive);
    // The versions are the caller's; nothing is read from the server.
    virtual SignedImportResponse sendSignedByRequestId(
        const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view requestId,
        std::string_view environment, std::string_view certificatePem, std::string_view chainPem,
        bool replaceActive, std::int64_t expectedRequestVersion,
        std::optional<std::int64_t> expectedActiveVersion, std::int64_t expectedFamilyVersion);

    // The CONFLICT refusal of a new or imported Intermediate while one is active.
    static void requireExplicitReplacement(const std::optional<CurrentResponse>& current, bool replaceActive);
    static bool hasIntermediateId(const std::optional<CurrentResponse>& current);

  private:
    IntermediateVersionCoordinate versionCoordinate(const client::BaseUrl& baseUrl, std::string_view token,
                                                    std::string_view teamCode, std::string_view environment,
                                                    const util::Uuid& intermediateId) const;
    // Retirement or revocation: the versions read, then the one change.
    template <class Result, class Change>
    Result endIntermediate(const client::BaseUrl& baseUrl, std::string_view teamCode,
                           std::string_view environment, const util::Uuid& intermediateId,
                           std::optional<std::string_view> reason, Change change);
    std::optional<CurrentResponse> readCurrent(const client::BaseUrl& baseUrl, std::string_view token,
                                               std::string_view teamCode, std::string_view environment) const;

    session::CommandSessionService& sessions_;
    const client::KeldrowClient& client_;
};

}  // namespace keldrow::cli::service::ca
