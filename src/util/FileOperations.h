#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace keldrow::util {

// An advisory lock on a file, held until the object goes.
class FileLock {
  public:
    explicit FileLock(int descriptor) : descriptor_(descriptor) {}
    FileLock(FileLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    int descriptor_;
};

// The user and group that own a file, by their numeric ids.
struct FileOwner {
    std::uint32_t user = 0;
    std::uint32_t group = 0;

    friend bool operator==(const FileOwner&, const FileOwner&) = default;
};

// The file-system steps behind every file the program writes, so that tests can
// fail any one of them. Every operation reports a failure as
// std::filesystem::filesystem_error. In the real file system every step that
// writes, creates, moves or removes waits for an interrupt's clean-up under way,
// which ends the process (util::InterruptCleanup).
class FileOperations {
  public:
    virtual ~FileOperations() = default;

    // The status of the path, links followed; a missing path (or a dangling
    // link) gives the type not_found rather than a failure.
    virtual std::filesystem::file_status status(const std::filesystem::path& path) const = 0;

    // The status of the path itself, a link not followed; a missing path gives
    // the type not_found.
    virtual std::filesystem::file_status linkStatus(const std::filesystem::path& path) const = 0;

    // Whether something exists at the path, links followed.
    bool exists(const std::filesystem::path& path) const { return std::filesystem::exists(status(path)); }

    // The whole content of a file.
    virtual std::string readFile(const std::filesystem::path& path) const = 0;

    // The whole content of a regular file (links followed) of at most `limit`
    // bytes, never reading further: fails with the error code invalid_argument
    // for anything else (a device, a pipe, a directory) and file_too_large for
    // a longer file.
    virtual std::string readRegularFile(const std::filesystem::path& path, std::size_t limit) const = 0;

    // Creates the directory and every missing ancestor with default permissions.
    virtual void createDirectories(const std::filesystem::path& directory) const = 0;

    // Creates the file owner-only (rw-------) or truncates it, writes the whole
    // content and flushes it to storage.
    virtual void writeFile(const std::filesystem::path& path, std::string_view content) const = 0;

    // Creates a new file owner-only, writes the whole content and flushes it to
    // storage. Fails with the error code file_exists when the name is taken,
    // a link included (the link is not followed).
    virtual void writeExclusive(const std::filesystem::path& path, std::string_view content) const = 0;

    // Creates a new owner-only file named prefix + six random characters + suffix
    // inside the directory, writes the whole content and flushes it. Returns its
    // path. On a failure after the creation the file is removed again. Until it
    // is moved away or removed through this seam, an interrupt of the run
    // removes it (util::InterruptCleanup).
    virtual std::filesystem::path writeTemporary(const std::filesystem::path& directory,
                                                 std::string_view prefix, std::string_view suffix,
                                                 std::string_view content) const = 0;

    // Creates a new directory rwx------ named prefix + six random characters
    // inside the parent. Returns its path. Until it is moved away or removed
    // through this seam, an interrupt of the run removes it with its content.
    virtual std::filesystem::path createTemporaryDirectory(const std::filesystem::path& parent,
                                                           std::string_view prefix) const = 0;

    // Replaces `to` with `from` in one step: readers see the old file or the new one.
    virtual void moveAtomically(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;

    // Replaces `to` with `from` by any means, copying across file systems.
    virtual void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;

    // Moves `from` to `to` only if nothing is at `to`, links included, even when
    // another process creates it during the move; fails with file_exists
    // otherwise. One step where the file system can (rename without
    // replacement), else a hard link and the removal of the old name, and only
    // where the file system has neither, a check followed by a rename.
    virtual void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;

    // Flushes the directory's entries to storage, so that a move into it lasts
    // a crash. File systems without the step are not a failure.
    virtual void syncDirectory(const std::filesystem::path& directory) const = 0;

    // Removes the file or empty directory; false when there was none.
    virtual bool remove(const std::filesystem::path& path) const = 0;

    // Sets the permission bits, links followed. Fails where the file system has
    // no POSIX permissions or refuses the change.
    virtual void setPermissions(const std::filesystem::path& path,
                                std::filesystem::perms permissions) const = 0;

    // Sets the permission bits where the file system keeps them. Returns false
    // when it keeps none: the change is refused as unsupported, or it is taken
    // without effect (FAT-like file systems). Fails for any other refusal.
    virtual bool setPermissionsIfSupported(const std::filesystem::path& path,
                                           std::filesystem::perms permissions) const = 0;

    // The owner and group of the path, links followed.
    virtual FileOwner owner(const std::filesystem::path& path) const = 0;

    // Gives the path the owner and group where the process may (a privileged
    // process, or the owner naming one of its own groups). A link is changed
    // itself, never the file it names. Returns false when the system refuses
    // the process the change; fails for any other refusal.
    virtual bool setOwnerIfPermitted(const std::filesystem::path& path, FileOwner owner) const = 0;

    // How long a lock may keep a run waiting before the run names it: both
    // locks below say on standard error (and in the log) which file's lock
    // they wait for, and go on waiting; an interrupt ends the wait.
    static constexpr std::chrono::milliseconds lockWaitNotice{1000};

    // Takes an advisory exclusive lock on the file, waiting while another
    // process holds it, and keeps it until the returned lock goes. The file is
    // created with default permissions when missing, never through a link, and
    // opened without waiting: anything but a regular file at the name (a named
    // pipe, a device, a directory) fails.
    virtual FileLock lockExclusive(const std::filesystem::path& path) const = 0;

    // The same lock on an existing directory (links followed), for a store
    // whose directory the run may not write: it needs read access only and
    // creates nothing, and two paths to one directory meet at one lock.
    virtual FileLock lockDirectoryExclusive(const std::filesystem::path& directory) const = 0;

    // The real file system.
    static const FileOperations& posix();

    // The no-replace move by a hard link, for file systems without a rename that
    // refuses an existing target; posix().moveNoReplace falls back to it.
    static void moveNoReplaceByLink(const std::filesystem::path& from, const std::filesystem::path& to);
};

}  // namespace keldrow::util
