#pragma once

#include "client/tls/profile/TlsTrustProfile.h"
#include "client/tls/trust/TlsTrustContext.h"

namespace keldrow::client::tls::trust {

// Builds the TLS client configuration of a trust profile. Stateless: every call
// builds a new context.
class TlsTrustContextFactory {
  public:
    // Fails with TlsTrustContextException.
    TlsTrustContext create(const profile::TlsTrustProfile& profile) const;
};

}  // namespace keldrow::client::tls::trust
