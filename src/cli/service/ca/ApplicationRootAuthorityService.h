#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cert/api/contract/root/RootCertificateResponse.h"
#include "cert/x509/Certificate.h"
#include "cli/session/CommandSessionService.h"
#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"

namespace keldrow::cli::service::ca {

// Makes sure that a Root about to sign an Intermediate, or the issuer chain of
// one about to be activated, is the server's current and active Root of the
// same scope. It returns the verified Root record or raises the first failed
// check as a failure::CliUserMessageException (expected, with a next action);
// server, transport and session failures pass unchanged.
class ApplicationRootAuthorityService {
  public:
    ApplicationRootAuthorityService(session::CommandSessionService& sessions,
                                    const client::KeldrowClient& client);
    virtual ~ApplicationRootAuthorityService() = default;

    // An empty certificate stands for none supplied.
    virtual cert::api::contract::root::RootCertificateResponse requireCurrentRoot(
        const client::BaseUrl& baseUrl, const std::optional<std::string>& teamCode,
        const std::optional<std::string>& environment, const cert::x509::Certificate& signingRoot);

    // The same for the first certificate of the chain.
    virtual cert::api::contract::root::RootCertificateResponse requireCurrentRootFromChain(
        const client::BaseUrl& baseUrl, const std::optional<std::string>& teamCode,
        const std::optional<std::string>& environment, std::string_view chainPem);

  private:
    static void requireScope(const std::optional<std::string>& teamCode,
                             const std::optional<std::string>& environment);
    static void validateCurrentServerRoot(
        const std::optional<cert::api::contract::root::RootCertificateResponse>& root,
        const std::string& teamCode, const std::string& environment,
        const cert::x509::Certificate& signingRoot);
    static std::string normalizeFingerprint(const std::optional<std::string>& fingerprint);
    static std::string fingerprintFromServerCertificate(
        const cert::api::contract::root::RootCertificateResponse& root);

    session::CommandSessionService& sessions_;
    const client::KeldrowClient& client_;
};

}  // namespace keldrow::cli::service::ca
