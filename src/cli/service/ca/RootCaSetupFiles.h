#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "util/FileOperations.h"
#include "util/InterruptCleanup.h"
#include "util/Secret.h"

namespace keldrow::cli::service::ca {

// The files of the Root setup ceremony: the output directory, the encrypted
// backup (the only copy of the Root key the operator ever gets, so it is
// written new and never replaces anything) and the owner-only temporary file
// that hands over the passphrase.
class RootCaSetupFiles {
  public:
    static constexpr std::string_view backupFileName = "keldrow-application-ca-backup.asc";

    explicit RootCaSetupFiles(const util::FileOperations& files) : files_(files) {}

    // The directory, absolute and normalised, created with its parents.
    // ArgumentError "Output directory is required", StateError "Unable to
    // prepare output directory" (with the cause), ArgumentError "Output
    // directory is not writable: " + path.
    std::filesystem::path prepareOutputDirectory(const std::filesystem::path& directory) const;
    // As above, and adds to `created` each directory the call made, deepest first.
    std::filesystem::path prepareOutputDirectory(const std::filesystem::path& directory,
                                                 std::vector<std::filesystem::path>& created) const;
    // Removes the directories in turn, each only while it is an empty directory:
    // one already gone is passed over, the first that holds something (or is no
    // directory) ends the removal. Never throws.
    void removeEmptyDirectories(const std::vector<std::filesystem::path>& directories) const noexcept;

    std::filesystem::path backupPath(const std::filesystem::path& directory) const {
        return directory / backupFileName;
    }
    // Whether anything is at the path, a dangling link included.
    bool occupied(const std::filesystem::path& path) const;

    // The passphrase file, which an interrupt of the run removes for as long as
    // `removal` is held: from its creation until the ceremony deletes it.
    struct PassphraseFile {
        std::filesystem::path path;
        util::InterruptCleanup::Registration removal;
    };

    // A new owner-only file ".keldrow-root-passphrase-*.txt" holding the
    // passphrase and CR LF, given that name only once complete. StateError
    // "Unable to create temporary passphrase file" with the cause; nothing
    // stays behind then.
    PassphraseFile writeTemporaryPassphrase(const std::filesystem::path& directory,
                                            const util::SecretString& passphrase) const;

    // Writes the backup through a staging sibling and a move that never
    // replaces: StateError "Refusing to overwrite existing Root backup: " +
    // path when something is there or appears meanwhile, else StateError
    // "Unable to write encrypted Root backup" with the cause. The staging file
    // never stays behind.
    void writeNewBackup(const std::filesystem::path& target, std::string_view content) const;

    // Removes the file; a filesystem_error when that fails.
    void deleteFile(const std::filesystem::path& path) const;

  private:
    const util::FileOperations& files_;
};

}  // namespace keldrow::cli::service::ca
