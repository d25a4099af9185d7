#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/profile/TlsTrustMode.h"
#include "client/tls/profile/TlsTrustProfile.h"

namespace keldrow::cli::config {

// What the connection file holds for one origin, exactly as stored: the pin is
// not normalised and a relative trust-store path stays relative. The store
// checks the TLS material, this value does not.
class CliConnectionProfile {
  public:
    CliConnectionProfile(std::optional<std::string> teamCode, std::optional<std::string> environment,
                         client::tls::profile::TlsTrustMode tlsTrustMode,
                         std::optional<std::string> pinnedCertificateSha256,
                         std::optional<std::filesystem::path> trustStorePath)
        : teamCode_(std::move(teamCode)),
          environment_(std::move(environment)),
          tlsTrustMode_(tlsTrustMode),
          pinnedCertificateSha256_(std::move(pinnedCertificateSha256)),
          trustStorePath_(std::move(trustStorePath)) {}

    // No scope, system trust: what an origin gets when it is first stored.
    static CliConnectionProfile empty();

    const std::optional<std::string>& teamCode() const { return teamCode_; }
    const std::optional<std::string>& environment() const { return environment_; }
    client::tls::profile::TlsTrustMode tlsTrustMode() const { return tlsTrustMode_; }
    const std::optional<std::string>& pinnedCertificateSha256() const { return pinnedCertificateSha256_; }
    const std::optional<std::filesystem::path>& trustStorePath() const { return trustStorePath_; }

    // The trust profile of this connection for an https origin. Only what the
    // mode uses is passed on: SYSTEM ignores a stored pin and path, TOFU a path,
    // TRUST_STORE a pin. Fails with TlsTrustProfileException.
    client::tls::profile::TlsTrustProfile toTlsProfile(const client::tls::origin::TlsOrigin& origin) const;

    std::string toString() const;

    bool operator==(const CliConnectionProfile&) const = default;

  private:
    std::optional<std::string> teamCode_;
    std::optional<std::string> environment_;
    client::tls::profile::TlsTrustMode tlsTrustMode_;
    std::optional<std::string> pinnedCertificateSha256_;
    std::optional<std::filesystem::path> trustStorePath_;
};

std::ostream& operator<<(std::ostream& out, const CliConnectionProfile& profile);

}  // namespace keldrow::cli::config
