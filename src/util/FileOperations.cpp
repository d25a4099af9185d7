#include "util/FileOperations.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/InterruptCleanup.h"
#include "util/Log.h"

namespace keldrow::util {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& from,
                       const std::filesystem::path& to, int error) {
    throw std::filesystem::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

// errno values with which a file system says it lacks an operation rather than
// that the operation went wrong.
bool isUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, so that a failed close is seen.
    int release() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// Writes the whole content, flushes it to storage and closes the descriptor.
void writeAllAndClose(FileDescriptor& fd, const std::filesystem::path& path, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = ::write(fd.get(), content.data() + done, content.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write", path, errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    // A move that follows must never publish a file whose content is still
    // only in memory.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) {
        fail("cannot flush", path, errno);
    }
    if (fd.release() != 0) {
        fail("cannot close", path, errno);
    }
}

// Appends the rest of the file up to its end, but never more than one byte
// beyond `limit` in all.
void readAtMost(const FileDescriptor& fd, const std::filesystem::path& path, std::string& content,
                std::size_t limit) {
    char buffer[16384];
    while (content.size() <= limit) {
        const std::size_t room = limit - content.size();
        const std::size_t wanted = room < sizeof buffer ? room + 1 : sizeof buffer;
        const ssize_t got = ::read(fd.get(), buffer, wanted);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read", path, errno);
        }
        if (got == 0) {
            return;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

// The lock file, created when missing. Opened without waiting, so that a named
// pipe planted at the name cannot hold the run, and refused unless it is a
// regular file; never through a link.
int openLockFile(const std::filesystem::path& path) {
    // rw-rw-rw- less the umask: the file holds nothing, only its lock counts.
    const int descriptor =
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        fail("cannot open the lock file", path, errno);
    }
    struct stat opened {};
    const int error = ::fstat(descriptor, &opened) != 0 ? errno : S_ISREG(opened.st_mode) ? 0 : EINVAL;
    if (error != 0) {
        ::close(descriptor);
        fail(error == EINVAL ? "the lock file is not a regular file" : "cannot read the status", path, error);
    }
    return descriptor;
}

// Whether the exclusive lock was taken without waiting.
bool tryLock(int descriptor, const std::filesystem::path& path) {
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            fail("cannot lock", path, errno);
        }
    }
    return true;
}

// Takes the descriptor over and waits for its exclusive lock. A lock that
// another process holds beyond `lockWaitNotice` is named on standard error and
// in the log, so that a run that waits says what for; then the wait goes on
// for as long as it takes. The wait is no step, so an interrupt ends it.
FileLock waitForLock(int descriptor, const std::filesystem::path& path) {
    FileLock lock(descriptor);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point noticeAt = Clock::now() + FileOperations::lockWaitNotice;
    std::chrono::milliseconds pause{2};
    while (!tryLock(descriptor, path)) {
        const Clock::time_point now = Clock::now();
        if (now >= noticeAt) {
            logger("keldrow.util.FileOperations")
                ->info("waiting for a lock another process holds: path={}", path.string());
            InterruptCleanup::printNotice("keldrow: waiting for the lock on " + path.string() +
                                          ", which another process holds; Ctrl-C ends the wait.");
            while (::flock(descriptor, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    fail("cannot lock", path, errno);
                }
            }
            return lock;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, noticeAt - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return lock;
}

// "directory/prefixXXXXXXsuffix" as the mutable buffer mkstemps and mkdtemp fill in.
std::vector<char> nameTemplate(const std::filesystem::path& directory, std::string_view prefix,
                               std::string_view suffix) {
    const std::string text = (directory / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

// The hidden temporary files and directories this seam made, each removed by an
// interrupt until it is moved away or removed through the seam.
class StagingPaths {
  public:
    void add(const std::filesystem::path& path) {
        auto registration = InterruptCleanup::removeOnInterrupt(path);
        const std::lock_guard lock(mutex_);
        registrations_.insert_or_assign(path.native(), std::move(registration));
    }

    void drop(const std::filesystem::path& path) {
        InterruptCleanup::Registration registration;
        {
            const std::lock_guard lock(mutex_);
            const auto found = registrations_.find(path.native());
            if (found == registrations_.end()) {
                return;
            }
            registration = std::move(found->second);
            registrations_.erase(found);
        }
        // Taken back outside the lock: during a clean-up this waits for it.
        registration.release();
    }

  private:
    std::mutex mutex_;
    std::map<std::string, InterruptCleanup::Registration> registrations_;
};

// Every step that changes the file system runs as one InterruptCleanup::Deferral:
// once an interrupt's clean-up has started, no further step takes effect, and
// the clean-up never acts on a tree the run is still writing or moving.
class PosixFileOperations final : public FileOperations {
    // A missing path gives not_found; any other failure to look is thrown.
    static std::filesystem::file_status checkedStatus(const std::filesystem::path& path, bool followLinks) {
        std::error_code error;
        const auto result =
            followLinks ? std::filesystem::status(path, error) : std::filesystem::symlink_status(path, error);
        if (error && result.type() != std::filesystem::file_type::not_found) {
            throw std::filesystem::filesystem_error("cannot read the status", path, error);
        }
        return result;
    }

  public:
    std::filesystem::file_status status(const std::filesystem::path& path) const override {
        return checkedStatus(path, true);
    }

    std::filesystem::file_status linkStatus(const std::filesystem::path& path) const override {
        return checkedStatus(path, false);
    }

    std::string readFile(const std::filesystem::path& path) const override {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            fail("cannot open for reading", path, errno);
        }
        std::string content;
        readAtMost(fd, path, content, std::numeric_limits<std::size_t>::max());
        return content;
    }

    std::string readRegularFile(const std::filesystem::path& path, std::size_t limit) const override {
        // Non-blocking, so that opening a named pipe does not wait for a writer.
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) {
            fail("cannot open for reading", path, errno);
        }
        // Judged on the file opened, not on the name, which may change meanwhile.
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) {
            fail("cannot read the status", path, errno);
        }
        if (!S_ISREG(opened.st_mode)) {
            fail("not a regular file", path, EINVAL);
        }
        if (static_cast<std::uintmax_t>(opened.st_size) > limit) {
            fail("the file is too large", path, EFBIG);
        }
        std::string content;
        content.reserve(static_cast<std::size_t>(opened.st_size));
        // One byte beyond the limit tells a file that grew since.
        readAtMost(fd, path, content, limit);
        if (content.size() > limit) {
            fail("the file is too large", path, EFBIG);
        }
        return content;
    }

    void createDirectories(const std::filesystem::path& directory) const override {
        const auto step = InterruptCleanup::defer();
        std::filesystem::create_directories(directory);
    }

    void writeFile(const std::filesystem::path& path, std::string_view content) const override {
        const auto step = InterruptCleanup::defer();
        // Created owner-only, so that the content is never readable by others,
        // not even before the permissions are set.
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd.get() < 0) {
            fail("cannot open for writing", path, errno);
        }
        writeAllAndClose(fd, path, content);
    }

    void writeExclusive(const std::filesystem::path& path, std::string_view content) const override {
        const auto step = InterruptCleanup::defer();
        FileDescriptor fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd.get() < 0) {
            fail("cannot create the file", path, errno);
        }
        writeAllAndClose(fd, path, content);
    }

    std::filesystem::path writeTemporary(const std::filesystem::path& directory, std::string_view prefix,
                                         std::string_view suffix, std::string_view content) const override {
        std::vector<char> name = nameTemplate(directory, prefix, suffix);
        // Created and registered in one step, so an interrupt never misses it.
        const auto step = InterruptCleanup::defer();
        // mkostemps creates the file rw------- and never over an existing name.
        const int created = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (created < 0) {
            fail("cannot create a temporary file", name.data(), errno);
        }
        staging_.add(name.data());
        FileDescriptor fd(created);
        const std::filesystem::path path(name.data());
        try {
            writeAllAndClose(fd, path, content);
        } catch (...) {
            ::unlink(path.c_str());
            staging_.drop(path);
            throw;
        }
        return path;
    }

    std::filesystem::path createTemporaryDirectory(const std::filesystem::path& parent,
                                                   std::string_view prefix) const override {
        std::vector<char> name = nameTemplate(parent, prefix, "");
        const auto step = InterruptCleanup::defer();
        if (::mkdtemp(name.data()) == nullptr) {
            fail("cannot create a temporary directory", name.data(), errno);
        }
        staging_.add(name.data());
        return std::filesystem::path(name.data());
    }

    void moveAtomically(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        const auto step = InterruptCleanup::defer();
        if (::rename(from.c_str(), to.c_str()) != 0) {
            throw std::filesystem::filesystem_error("cannot move atomically", from, to,
                                                    std::error_code(errno, std::generic_category()));
        }
        staging_.drop(from);
    }

    void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        const auto step = InterruptCleanup::defer();
        std::error_code error;
        std::filesystem::rename(from, to, error);
        if (error) {
            if (error != std::errc::cross_device_link) {
                throw std::filesystem::filesystem_error("cannot move", from, to, error);
            }
            std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::remove(from);
        }
        staging_.drop(from);
    }

    void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        const auto step = InterruptCleanup::defer();
        // rename(2) always replaces; only RENAME_NOREPLACE refuses an existing
        // target in the same step.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            if (!isUnsupported(errno)) {
                fail("cannot move", from, to, errno);
            }
            moveNoReplaceByLink(from, to);
        }
        staging_.drop(from);
    }

    void syncDirectory(const std::filesystem::path& directory) const override {
        FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) {
            fail("cannot open the directory", directory, errno);
        }
        if (::fsync(fd.get()) != 0 && !isUnsupported(errno) && errno != EBADF) {
            fail("cannot flush the directory", directory, errno);
        }
    }

    bool remove(const std::filesystem::path& path) const override {
        const auto step = InterruptCleanup::defer();
        const bool removed = std::filesystem::remove(path);
        staging_.drop(path);
        return removed;
    }

    FileLock lockExclusive(const std::filesystem::path& path) const override {
        // Only the creation is a step: the wait for another run is not.
        const int descriptor = [&] {
            const auto step = InterruptCleanup::defer();
            return openLockFile(path);
        }();
        return waitForLock(descriptor, path);
    }

    FileLock lockDirectoryExclusive(const std::filesystem::path& directory) const override {
        const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) {
            fail("cannot open the directory", directory, errno);
        }
        return waitForLock(descriptor, directory);
    }

    void setPermissions(const std::filesystem::path& path,
                        std::filesystem::perms permissions) const override {
        const auto step = InterruptCleanup::defer();
        std::filesystem::permissions(path, permissions, std::filesystem::perm_options::replace);
    }

    bool setPermissionsIfSupported(const std::filesystem::path& path,
                                   std::filesystem::perms permissions) const override {
        const auto mode = static_cast<mode_t>(permissions & std::filesystem::perms::mask);
        const auto step = InterruptCleanup::defer();
        if (::chmod(path.c_str(), mode) != 0) {
            if (isUnsupported(errno)) {
                return false;
            }
            fail("cannot set the permissions", path, errno);
        }
        // Some file systems take the change and keep their fixed modes.
        struct stat after {};
        if (::stat(path.c_str(), &after) != 0) {
            fail("cannot read the status", path, errno);
        }
        return (after.st_mode & 07777) == mode;
    }

    FileOwner owner(const std::filesystem::path& path) const override {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            fail("cannot read the status", path, errno);
        }
        return {static_cast<std::uint32_t>(status.st_uid), static_cast<std::uint32_t>(status.st_gid)};
    }

    bool setOwnerIfPermitted(const std::filesystem::path& path, FileOwner owner) const override {
        const auto step = InterruptCleanup::defer();
        if (::lchown(path.c_str(), static_cast<uid_t>(owner.user), static_cast<gid_t>(owner.group)) != 0) {
            if (errno == EPERM) {
                return false;
            }
            fail("cannot set the owner", path, errno);
        }
        return true;
    }

  private:
    mutable StagingPaths staging_;
};

}  // namespace

FileLock::~FileLock() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);  // closing the last descriptor releases the lock
    }
}

void FileOperations::moveNoReplaceByLink(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A hard link fails on an existing target, so the new name appears only if
    // it was free; the old name is dropped after.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            fail("cannot remove the moved file's old name", from, errno);
        }
        return;
    }
    if (!isUnsupported(errno) && errno != EPERM) {
        fail("cannot move", from, to, errno);
    }
    // No hard links here either: the check and the move are two steps.
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) {
        fail("cannot move", from, to, EEXIST);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail("cannot move", from, to, errno);
    }
}

const FileOperations& FileOperations::posix() {
    static const PosixFileOperations instance;
    return instance;
}

}  // namespace keldrow::util
