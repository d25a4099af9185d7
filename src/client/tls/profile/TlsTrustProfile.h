/*
 * Declares the value that ties one TLS origin to a trust mode and to the data which that mode
 * reads. It has no setters, and equality and hashing are defined over the whole value, so a
 * profile can be compared or used as a key. TlsTrustContextFactory switches on the mode and then
 * takes the pin or the store path from the matching optional field.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/profile/TlsTrustMode.h"
#include "util/Errors.h"

namespace keldrow::client::tls::profile {

class TlsTrustProfileException : public util::ArgumentError {
  public:
    using util::ArgumentError::ArgumentError;
};

// The trust decision of one https origin: system anchors, a pinned certificate
// (64 upper-case hex digits) or an absolute, normalised PEM trust-store path.
class TlsTrustProfile {
  public:
    // Fails with TlsTrustProfileException.
    TlsTrustProfile(origin::TlsOrigin origin, TlsTrustMode mode,
                    std::optional<std::string_view> pinnedCertificateSha256,
                    std::optional<std::filesystem::path> trustStorePath);

    static TlsTrustProfile system(origin::TlsOrigin origin);
    static TlsTrustProfile tofu(origin::TlsOrigin origin, std::string_view fingerprint);
    static TlsTrustProfile trustStore(origin::TlsOrigin origin, std::filesystem::path path);

    const origin::TlsOrigin& origin() const { return origin_; }
    TlsTrustMode mode() const { return mode_; }
    // The reference points into this profile and must not outlive it. The factory dereferences the
    // pin of a TOFU profile without testing it, so that mode relies on a value being present here.
    const std::optional<std::string>& pinnedCertificateSha256() const { return pinnedCertificateSha256_; }
    const std::optional<std::filesystem::path>& trustStorePath() const { return trustStorePath_; }

    std::string toString() const;

    // Compares origin, mode, pin and path, so two profiles of the same origin with different pins
    // are unequal.
    bool operator==(const TlsTrustProfile&) const = default;

  private:
    origin::TlsOrigin origin_;
    TlsTrustMode mode_;
    std::optional<std::string> pinnedCertificateSha256_;
    std::optional<std::filesystem::path> trustStorePath_;
};

std::ostream& operator<<(std::ostream& out, const TlsTrustProfile& profile);

}  // namespace keldrow::client::tls::profile

template <>
struct std::hash<keldrow::client::tls::profile::TlsTrustProfile> {
    // Profiles equal under operator== must hash alike. An exception leaving this noexcept function
    // would end the process.
    std::size_t operator()(const keldrow::client::tls::profile::TlsTrustProfile& profile) const noexcept;
};
