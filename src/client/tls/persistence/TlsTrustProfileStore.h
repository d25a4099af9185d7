#pragma once

#include <optional>
#include <vector>

#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/profile/TlsTrustProfile.h"

namespace keldrow::client::tls::persistence {

// Where the trust profiles of https origins are kept. The connection store is
// the program's implementation; failures to read or write surface as its own
// configuration failure.
class TlsTrustProfileStore {
  public:
    virtual ~TlsTrustProfileStore() = default;

    // The stored profile of an https origin, SYSTEM included; absent for an http
    // origin and for one with nothing stored.
    virtual std::optional<profile::TlsTrustProfile> findTlsProfile(const origin::TlsOrigin& origin) = 0;

    // The profiles of every stored https origin, in no defined order.
    virtual std::vector<profile::TlsTrustProfile> listTlsProfiles() = 0;

    // Stores and persists the profile's mode, pin and path for its origin,
    // keeping a team and environment already stored there.
    virtual void putTlsProfile(const profile::TlsTrustProfile& profile) = 0;

    // True when a TOFU or TRUST_STORE profile was stored and is now gone.
    virtual bool removeTlsProfile(const origin::TlsOrigin& origin) = 0;
};

// A store that keeps its profiles in memory, for tests.
class InMemoryTlsTrustProfileStore : public TlsTrustProfileStore {
  public:
    std::optional<profile::TlsTrustProfile> findTlsProfile(const origin::TlsOrigin& origin) override;
    std::vector<profile::TlsTrustProfile> listTlsProfiles() override;
    void putTlsProfile(const profile::TlsTrustProfile& profile) override;
    bool removeTlsProfile(const origin::TlsOrigin& origin) override;

  private:
    std::vector<profile::TlsTrustProfile> profiles_;
};

}  // namespace keldrow::client::tls::persistence
