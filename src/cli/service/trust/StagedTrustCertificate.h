#pragma once

#include <filesystem>

#include "cli/service/trust/TrustCertificate.h"
#include "util/FileOperations.h"

namespace keldrow::cli::service::trust {

// The checked certificate written out as PEM (and as DER, for a tool that
// finds a certificate by a file of it) for the tools that read a file,
// so that no tool reads the user's file again once it was checked: the file
// could have been swapped or turned into a link in the meantime (while sudo
// asks for a password, say). The copy lives in a directory of its own,
// rwx------, so that no other account can swap it either; the file itself is
// public material, rw-r--r--, readable by the superuser's copy however the
// system maps it. The directory and the file go when the holder goes.
class StagedTrustCertificate {
  public:
    // `parent` is where the directory is made: the system's temporary directory
    // when empty.
    StagedTrustCertificate(const TrustCertificate& checked, const util::FileOperations& files,
                           const std::filesystem::path& parent = {});
    ~StagedTrustCertificate();

    StagedTrustCertificate(const StagedTrustCertificate&) = delete;
    StagedTrustCertificate& operator=(const StagedTrustCertificate&) = delete;

    // The checked record, its source path naming the copy.
    const TrustCertificate& certificate() const { return certificate_; }
    const std::filesystem::path& directory() const { return directory_; }
    // The same certificate as DER.
    std::filesystem::path derPath() const { return directory_ / "certificate.der"; }

  private:
    static std::filesystem::path makeDirectory(const util::FileOperations& files,
                                               const std::filesystem::path& parent);
    void removeCopy() noexcept;

    const util::FileOperations& files_;
    std::filesystem::path directory_;
    TrustCertificate certificate_;
};

}  // namespace keldrow::cli::service::trust
