#pragma once

#include <optional>
#include <string_view>

#include "client/tls/discovery/CertificateDiscovery.h"
#include "client/tls/discovery/TlsDiscoveryResult.h"
#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/persistence/TlsTrustProfileStore.h"
#include "client/tls/profile/TlsTrustProfile.h"

namespace keldrow::client::tls::enrollment {

// Trust on first use: pins a freshly discovered certificate for its origin, but
// only when the user named its fingerprint. Approval is that argument alone;
// nothing is asked at the console. `enroll` is for an origin with no stored
// profile, `replace` for one with a profile of any mode.
class TofuEnrollmentService {
  public:
    TofuEnrollmentService(const discovery::CertificateDiscovery& discovery,
                          persistence::TlsTrustProfileStore& profileStore)
        : discovery_(discovery), profileStore_(profileStore) {}

    // CertificateDiscovery::discover, unchanged.
    discovery::TlsDiscoveryResult discover(const origin::TlsOrigin& origin) const;

    // Stores the TOFU profile of the discovered certificate and returns it. The
    // fingerprint may be lower case, in colon pairs and surrounded by white
    // space. Fails with TlsTrustProfileException (missing or malformed
    // fingerprint), TlsDiscoveryException (another certificate, or a profile is
    // already stored), or the store's own failure.
    profile::TlsTrustProfile enroll(const discovery::TlsDiscoveryResult& discovered,
                                    std::optional<std::string_view> approvedFingerprint);

    // As `enroll`, but overwrites the stored profile and refuses an origin
    // without one.
    profile::TlsTrustProfile replace(const discovery::TlsDiscoveryResult& discovered,
                                     std::optional<std::string_view> approvedFingerprint);

  private:
    profile::TlsTrustProfile validatedCandidate(const discovery::TlsDiscoveryResult& discovered,
                                                std::optional<std::string_view> approvedFingerprint) const;
    // Stores what `change` makes of the stored profile, which is `profile` or a refusal.
    profile::TlsTrustProfile persist(const profile::TlsTrustProfile& profile, std::string_view operation,
                                     const persistence::TlsTrustProfileStore::ProfileChange& change);

    const discovery::CertificateDiscovery& discovery_;
    persistence::TlsTrustProfileStore& profileStore_;
};

}  // namespace keldrow::client::tls::enrollment
