#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/service/trust/TrustCertificate.h"
#include "cli/service/trust/TrustStoreEntry.h"

namespace keldrow::cli::service::trust {

// What a store check found: whether the store trusts the certificate, and a
// sentence for the outcome line when the store holds it in a way the user
// should know of (under a name this program did not give it, in an entry this
// program leaves alone); empty when there is nothing to add. `removable` says
// whether `remove` has something to act on: whenever the store trusts the
// certificate, and also where what this program added is in place without
// making the store trust it (a Linux anchor that a failed refresh left out of
// the system bundle).
struct TrustStorePresence {
    TrustStorePresence(bool present, std::string remark = {})
        : TrustStorePresence(present, std::move(remark), present) {}
    TrustStorePresence(bool present, std::string remark, bool removable)
        : present(present), remark(std::move(remark)), removable(present || removable) {}

    bool present;
    std::string remark;
    bool removable;

    explicit operator bool() const { return present; }
};

// A trust store the program can change, one implementation per concrete
// target. Only the Firefox installer uses the profile directory; the others
// ignore it.
class PlatformTrustInstaller {
  public:
    using ProfilePath = std::optional<std::filesystem::path>;

    virtual ~PlatformTrustInstaller() = default;

    // Whether the store holds a certificate with the same SHA-256 fingerprint,
    // read afresh on every call. Changes nothing.
    virtual TrustStorePresence containsMatchingCertificate(const TrustCertificate& certificate,
                                                           const ProfilePath& profile) const = 0;

    // Adds the certificate as a trusted CA; returns only once the change is done.
    // The certificate's source path names a PEM copy that this run wrote from the
    // checked certificate (TrustInstallationService::install), never the user's
    // file, which could have changed since it was checked.
    virtual void install(const TrustCertificate& certificate, const ProfilePath& profile) const = 0;

    // One entry per certificate found in the store.
    virtual std::vector<TrustStoreEntry> listCertificates(const ProfilePath& profile) const = 0;

    // The id of the target served ("windows-system", "firefox", ...).
    virtual std::string target() const = 0;

    // Whether `install` hands the certificate's file to an outside tool, and
    // so needs the run's own copy of it.
    virtual bool installsFromFile() const { return true; }

    // Removes the certificate; returns only once the change is done.
    virtual void uninstall(const TrustCertificate& certificate, const ProfilePath& profile) const = 0;
};

}  // namespace keldrow::cli::service::trust
