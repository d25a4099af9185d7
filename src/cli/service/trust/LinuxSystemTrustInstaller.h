#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/service/trust/ExternalProcessRunner.h"
#include "cli/service/trust/OperatingSystem.h"
#include "cli/service/trust/PlatformTrustInstaller.h"
#include "cli/service/trust/TrustStoreChanges.h"
#include "util/FileOperations.h"

namespace keldrow::cli::service::trust {

// The system-wide CA anchors of a Linux distribution ("linux-system"): one file
// "keldrow-" + fingerprint + suffix in the distribution's anchor directory,
// copied and removed as the superuser through sudo, then the distribution's
// refresh tool. Presence and listing read the files directly and need no sudo.
// The layout is detected afresh on every call; the directory is never created.
// Another anchor file that holds the same CA is never changed or deleted: a
// removal that leaves the system trusting the CA through it fails, naming it.
// A change (the anchor, the refresh, the check of the bundle after it, and the
// undo of an install that did not take) runs under the store's update lock, so
// that parallel runs take turns, and is not cut short by an interrupt.
class LinuxSystemTrustInstaller : public PlatformTrustInstaller {
  public:
    // One known distribution layout: the anchor directory, the command that
    // rebuilds the trust bundle from it, the suffix of its anchor files, and
    // the bundle that command writes, which is what TLS clients of the system
    // read.
    struct TrustLayout {
        std::filesystem::path directory;
        std::vector<std::string> refreshCommand;
        std::string suffix;
        std::filesystem::path bundle;

        // The known layouts in detection order, their directories under `root`.
        static std::vector<TrustLayout> known(const std::filesystem::path& root = "/");

        // The first known layout whose directory exists (links followed).
        static std::optional<TrustLayout> detect(const std::filesystem::path& root = "/");

        // The anchor file of the certificate in this layout.
        std::filesystem::path certificatePath(const TrustCertificate& certificate) const;
    };

    // `root` is where the layouts' directories are looked for; "/" except in
    // tests, which give a directory of their own.
    explicit LinuxSystemTrustInstaller(const ExternalProcessRunner& runner,
                                       OperatingSystemName operatingSystemName = runningOperatingSystemName,
                                       std::filesystem::path root = "/");

    TrustStorePresence containsMatchingCertificate(const TrustCertificate& certificate,
                                                   const ProfilePath& profile) const override;
    void install(const TrustCertificate& certificate, const ProfilePath& profile) const override;
    std::vector<TrustStoreEntry> listCertificates(const ProfilePath& profile) const override;
    std::string target() const override;
    void uninstall(const TrustCertificate& certificate, const ProfilePath& profile) const override;

  private:
    struct StoreState {
        bool anchored = false;
        bool trusted = false;
    };

    void requireLinux() const;
    template <class Change>
    void changeStore(const TrustLayout& layout, const TrustCertificate& certificate, bool installing,
                     Change&& change) const;
    static util::FileLock lockStore(const TrustLayout& layout);
    static StoreState stateOf(const TrustLayout& layout, const TrustCertificate& certificate);
    static std::string interruptedChangeNotice(const TrustLayout& layout, const TrustCertificate& certificate,
                                               const StoreState& state, bool installing);
    static void refuseWhenHeldElsewhereOnly(const TrustLayout& layout, const TrustCertificate& certificate);
    void authorize() const;
    void refresh(const TrustLayout& layout) const;
    void runChecked(const std::vector<std::string>& arguments) const;
    static bool anchorHolds(const std::filesystem::path& anchor, const TrustCertificate& certificate);
    static bool bundleHolds(const std::filesystem::path& bundle, const TrustCertificate& certificate);
    // The anchor files of the layout other than keldrow's own that hold the
    // certificate, in the directory and below it; a file that cannot be read is
    // passed over.
    static std::vector<std::filesystem::path> otherAnchors(const TrustLayout& layout,
                                                           const TrustCertificate& certificate);

    const ExternalProcessRunner& runner_;
    OperatingSystemName operatingSystemName_;
    mutable TrustStoreChanges changes_;
    std::filesystem::path root_;
};

}  // namespace keldrow::cli::service::trust
