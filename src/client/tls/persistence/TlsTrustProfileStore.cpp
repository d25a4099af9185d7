/*
 * Keeps at most one profile per origin in a vector and finds it by linear search. Writes go
 * through updateTlsProfile, putTlsProfile being that call with a change that ignores what is
 * stored.
 */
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

void TlsTrustProfileStore::putTlsProfile(const profile::TlsTrustProfile& profile) {
    updateTlsProfile(profile.origin(), [&](const auto&) { return profile; });
}

void InMemoryTlsTrustProfileStore::updateTlsProfile(const origin::TlsOrigin& origin, const ProfileChange& change) {
    const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const auto& profile) { return profile.origin() == origin; });
    // The change runs before anything is erased, so one that throws leaves the vector as it was.
    // It must not modify this store itself, since that could invalidate `found`.
    profile::TlsTrustProfile changed = change(found == profiles_.end() ? std::nullopt : std::optional(*found));
    if (found != profiles_.end()) {
        profiles_.erase(found);
    }
    profiles_.push_back(std::move(changed));
}

bool InMemoryTlsTrustProfileStore::removeTlsProfile(const origin::TlsOrigin& origin) {
    const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const auto& profile) { return profile.origin() == origin; });
    if (found == profiles_.end()) {
        return false;
    }
    // The mode is read before the erase invalidates `found`. A SYSTEM profile is removed as well,
    // but the answer is then false.
    const bool pinnedOrStore = found->mode() != profile::TlsTrustMode::SYSTEM;
    profiles_.erase(found);
    return pinnedOrStore;
}

}  // namespace keldrow::client::tls::persistence
