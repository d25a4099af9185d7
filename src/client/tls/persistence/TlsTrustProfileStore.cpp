#include "client/tls/persistence/TlsTrustProfileStore.h"

#include <algorithm>

namespace keldrow::client::tls::persistence {

std::optional<profile::TlsTrustProfile> InMemoryTlsTrustProfileStore::findTlsProfile(
    const origin::TlsOrigin& origin) {
    const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const auto& profile) { return profile.origin() == origin; });
    return found == profiles_.end() ? std::nullopt : std::optional(*found);
}

std::vector<profile::TlsTrustProfile> InMemoryTlsTrustProfileStore::listTlsProfiles() {
    return profiles_;
}

void InMemoryTlsTrustProfileStore::putTlsProfile(const profile::TlsTrustProfile& profile) {
    removeTlsProfile(profile.origin());
    profiles_.push_back(profile);
}

bool InMemoryTlsTrustProfileStore::removeTlsProfile(const origin::TlsOrigin& origin) {
    const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const auto& profile) { return profile.origin() == origin; });
    if (found == profiles_.end()) {
        return false;
    }
    const bool pinnedOrStore = found->mode() != profile::TlsTrustMode::SYSTEM;
    profiles_.erase(found);
    return pinnedOrStore;
}

}  // namespace keldrow::client::tls::persistence
