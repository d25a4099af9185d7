#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "client/KeldrowHttpTransport.h"
#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/persistence/TlsTrustProfileStore.h"
#include "client/tls/trust/TlsTrustContextFactory.h"

namespace keldrow::client {

// The one transport of the server client. It keeps one client per origin, built
// from the trust profile stored for it, and rebuilds it when the stored profile
// changes. HTTP/1.1, no proxy, no redirects; plain HTTP only to loopback.
class KeldrowTlsTransport : public KeldrowHttpTransport {
  public:
    KeldrowTlsTransport(tls::persistence::TlsTrustProfileStore& profileStore,
                        tls::trust::TlsTrustContextFactory trustContextFactory,
                        std::chrono::milliseconds connectTimeout);

    HttpResponse send(const HttpRequest& request, BodyKind bodyKind) override;

  private:
    struct ClientEntry {
        std::optional<tls::profile::TlsTrustProfile> profile;
        std::shared_ptr<const tls::trust::TlsTrustContext> context;  // null for plain HTTP
    };

    ClientEntry clientFor(const tls::origin::TlsOrigin& origin);
    ClientEntry createProfileClient(const tls::origin::TlsOrigin& origin,
                                    const tls::profile::TlsTrustProfile& profile);

    tls::persistence::TlsTrustProfileStore& profileStore_;
    tls::trust::TlsTrustContextFactory trustContextFactory_;
    std::chrono::milliseconds connectTimeout_;
    std::mutex mutex_;
    std::unordered_map<tls::origin::TlsOrigin, ClientEntry> clients_;
};

}  // namespace keldrow::client
