#pragma once

#include <functional>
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

    // What a change makes of an origin's stored profile (absent when none is
    // stored): the profile to store. It may refuse by throwing.
    using ProfileChange =
        std::function<profile::TlsTrustProfile(const std::optional<profile::TlsTrustProfile>& stored)>;

    // Reads the origin's profile and stores the one `change` makes of it, in
    // one step that no parallel change of the store comes between, keeping a
    // team and environment already stored there. A refusal stores nothing.
    virtual void updateTlsProfile(const origin::TlsOrigin& origin, const ProfileChange& change) = 0;

    // Stores the profile whatever is stored for its origin.
    void putTlsProfile(const profile::TlsTrustProfile& profile);

    // True when a TOFU or TRUST_STORE profile was stored and is now gone.
    virtual bool removeTlsProfile(const origin::TlsOrigin& origin) = 0;
};

// A store that keeps its profiles in memory, for tests.
class InMemoryTlsTrustProfileStore : public TlsTrustProfileStore {
  public:
    std::optional<profile::TlsTrustProfile> findTlsProfile(const origin::TlsOrigin& origin) override;
    std::vector<profile::TlsTrustProfile> listTlsProfiles() override;
    void updateTlsProfile(const origin::TlsOrigin& origin, const ProfileChange& change) override;
    bool removeTlsProfile(const origin::TlsOrigin& origin) override;

  private:
    std::vector<profile::TlsTrustProfile> profiles_;
};

}  // namespace keldrow::client::tls::persistence
