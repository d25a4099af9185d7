#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "util/FileOperations.h"

namespace keldrow::util {

// Writes a stored file whole and owner-only: the content goes to a fresh hidden
// sibling (".<name>.XXXXXX.tmp", a name no other run shares), which is then
// moved over the file, so a reader or a crash sees either the previous file or
// the complete new one. The parent directory is created and made rwx------ on
// every write; the files are made rw-------. Permission steps that the file
// system refuses are skipped.
class AtomicFileWriter {
  public:
    explicit AtomicFileWriter(const FileOperations& files = FileOperations::posix()) : files_(files) {}

    // Fails with std::filesystem::filesystem_error. After a failure the target is
    // untouched and the temporary file is removed; an interrupt of the run
    // removes it too.
    void write(const std::filesystem::path& target, std::string_view content) const;

    // The advisory lock of a file kept through `write`, for a read-modify-write
    // across runs: taken on the hidden sibling ".<name>.lock" (created with the
    // directory, which is made rwx------ as by `write`), waiting while another
    // run holds it. One lock a file per process: taking it twice waits for ever.
    // Every write of a file kept under this lock stages under it, so a staging
    // sibling found once it is held is what a killed run left: it is swept
    // (`sweepStaging`) before the lock is handed out.
    FileLock lockForUpdate(const std::filesystem::path& target) const;

    // The same lock for a file kept with `writeWithDefaultPermissions`: the
    // directory is created with default permissions and never narrowed.
    FileLock lockForUpdateWithDefaultDirectory(const std::filesystem::path& target) const;

    // Removes the staging siblings of `target` (and the fixed "<name>.tmp" of
    // earlier versions) that a killed run left, holding their content; only
    // under the lock that every write of the file stages under. What cannot be
    // removed stays for the next sweep. False when something may have stayed
    // (the directory could not be read, or a leftover not removed); `stayed`,
    // when given, then names what (the directory when it could not be read).
    bool sweepStaging(const std::filesystem::path& target,
                      std::vector<std::filesystem::path>* stayed = nullptr) const;

    static std::filesystem::path lockFileFor(const std::filesystem::path& target);

    // Removes what killed runs left of the seam's temporary files named
    // prefix + six characters + suffix in the directory (`writeTemporary`);
    // only under a lock that every writer of such files holds. False when
    // something may have stayed, as for `sweepStaging`.
    bool sweepTemporaries(const std::filesystem::path& directory, std::string_view prefix,
                          std::string_view suffix) const;

    // The same whole-file replacement for files kept with the platform's default
    // permissions (rw for whom the umask allows): the parent directory is created
    // with default permissions and no permission is narrowed. The temporary file
    // has a fresh name (".<name>.XXXXXX.tmp") and is removed after a failure.
    void writeWithDefaultPermissions(const std::filesystem::path& target, std::string_view content) const;

    // The same replacement for a private file in a directory that keeps the
    // platform's default permissions: the file is rw------- from its first
    // byte whatever the umask, and the directory is never narrowed.
    void writeOwnerOnlyWithDefaultDirectory(const std::filesystem::path& target,
                                            std::string_view content) const;

    // Creates the file new and owner-only, never over anything at the name (a
    // link included), not even over a file another process creates there
    // meanwhile: that fails with the error code file_exists. The content goes
    // to a fresh hidden sibling (".<name>.XXXXXX.tmp") first, which is then
    // moved to the name, so a crash leaves the complete file or none; the
    // sibling is removed after a failure. An interrupt of the run once the
    // sibling is complete finishes the move, and keeps and names the sibling
    // when that fails (util::InterruptCleanup), also after a failure of the
    // move under a hold that the interrupt waits for. The directory must exist.
    void createNew(const std::filesystem::path& target, std::string_view content) const;

    // The same new file with the platform's default permissions, for public
    // material.
    void createNewWithDefaultPermissions(const std::filesystem::path& target, std::string_view content) const;

    // Whether `name` is one of the fresh hidden siblings (".<name>.XXXXXX.tmp")
    // that a write or create of `target` stages through: what a killed run may
    // leave beside the file.
    static bool isStagingNameFor(const std::filesystem::path& target, std::string_view name);

    // The fixed sibling ("<name>.tmp") that earlier versions staged through;
    // only removed as a leftover now.
    static std::filesystem::path legacyTemporaryFor(const std::filesystem::path& target);

    // What a plain create gives: rw-rw-rw- less the process's umask.
    static std::filesystem::perms defaultFilePermissions();
    // What a plain mkdir gives: rwxrwxrwx less the process's umask.
    static std::filesystem::perms defaultDirectoryPermissions();

  private:
    // The fresh sibling of `target` in `directory`, holding `content`.
    std::filesystem::path writeStaging(const std::filesystem::path& directory,
                                       const std::filesystem::path& target, std::string_view content) const;
    // Through a fresh hidden sibling, which keeps `permissions` when given and
    // stays owner-only otherwise.
    void replaceThroughFreshTemporary(const std::filesystem::path& target, std::string_view content,
                                      std::optional<std::filesystem::perms> permissions) const;
    void createThroughFreshTemporary(const std::filesystem::path& target, std::string_view content,
                                     std::optional<std::filesystem::perms> permissions) const;
    void restrict(const std::filesystem::path& path, std::filesystem::perms permissions) const;
    void restrictDirectory(const std::filesystem::path& directory) const;
    // Takes the lock of a file whose directory exists, then sweeps its staging.
    FileLock lockAndSweep(const std::filesystem::path& target) const;
    // Creates the target's directory and makes it rwx------.
    void prepareOwnerOnlyDirectory(const std::filesystem::path& target) const;
    void removeAfterFailure(const std::filesystem::path& temporary) const;
    void syncAfterMove(const std::filesystem::path& directory) const;
    template <class Leftover>
    bool sweep(const std::filesystem::path& directory, Leftover&& leftover,
               std::vector<std::filesystem::path>* stayed) const;

    const FileOperations& files_;
};

}  // namespace keldrow::util
