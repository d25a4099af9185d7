/*
 * Turns a stored connection into the trust profile for an origin, or into one printable line. The
 * trust mode decides which stored fields are passed on, and a refusal by TlsTrustProfile goes
 * straight to the caller.
 */
#include "cli/config/CliConnectionProfile.h"

namespace keldrow::cli::config {

using client::tls::profile::TlsTrustMode;
using client::tls::profile::TlsTrustProfile;

CliConnectionProfile CliConnectionProfile::empty() {
    return CliConnectionProfile(std::nullopt, std::nullopt, TlsTrustMode::SYSTEM, std::nullopt, std::nullopt);
}

TlsTrustProfile CliConnectionProfile::toTlsProfile(const client::tls::origin::TlsOrigin& origin) const {
    switch (tlsTrustMode_) {
        case TlsTrustMode::TOFU:
            // An absent pin stays absent instead of turning into an empty text; a present one is
            // passed as a view into this object's string.
            return TlsTrustProfile(origin, TlsTrustMode::TOFU,
                                   pinnedCertificateSha256_
                                       ? std::optional<std::string_view>(*pinnedCertificateSha256_)
                                       : std::nullopt,
                                   std::nullopt);
        case TlsTrustMode::TRUST_STORE:
            return TlsTrustProfile(origin, TlsTrustMode::TRUST_STORE, std::nullopt, trustStorePath_);
        case TlsTrustMode::SYSTEM:
            break;
    }
    return TlsTrustProfile(origin, TlsTrustMode::SYSTEM, std::nullopt, std::nullopt);
}

std::string CliConnectionProfile::toString() const {
    // Absent fields print as the bare word null, so a team code whose text is "null" looks the
    // same as none.
    return "CliConnectionProfile[teamCode=" + teamCode_.value_or("null") +
           ", environment=" + environment_.value_or("null") +
           ", tlsTrustMode=" + util::enumName(tlsTrustMode_) +
           ", pinnedCertificateSha256=" + pinnedCertificateSha256_.value_or("null") +
           ", trustStorePath=" + (trustStorePath_ ? trustStorePath_->string() : "null") + "]";
}

std::ostream& operator<<(std::ostream& out, const CliConnectionProfile& profile) {
    return out << profile.toString();
}

}  // namespace keldrow::cli::config
