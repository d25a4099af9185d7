#include "cli/service/PublicMaterialFileSystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace keldrow::cli::service {

namespace {

std::error_code lastError() {
    return std::error_code(errno, std::generic_category());
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, lastError());
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& source,
                       const std::filesystem::path& target) {
    throw std::filesystem::filesystem_error(what, source, target, lastError());
}

// errno values with which a file system says it lacks an operation rather than
// that the operation went wrong.
bool isUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, so that a failed close is seen.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

}  // namespace

void PublicMaterialFileSystem::createDirectories(const std::filesystem::path& directory) const {
    std::filesystem::create_directories(directory);
}

bool PublicMaterialFileSystem::exists(const std::filesystem::path& path) const {
    return std::filesystem::exists(path);
}

void PublicMaterialFileSystem::createExclusive(const std::filesystem::path& path) const {
    Descriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (fd.get() < 0) {
        fail("cannot create the file", path);
    }
    if (fd.close() != 0) {
        fail("cannot close the file", path);
    }
}

void PublicMaterialFileSystem::write(const std::filesystem::path& path, std::string_view bytes) const {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        fail("cannot open for writing", path);
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write", path);
        }
        done += static_cast<std::size_t>(written);
    }
    if (::fsync(fd.get()) != 0) {
        fail("cannot flush", path);
    }
    if (fd.close() != 0) {
        fail("cannot close the file", path);
    }
}

void PublicMaterialFileSystem::move(const std::filesystem::path& source, const std::filesystem::path& target,
                                    bool replaceExisting, bool atomic) const {
    if (replaceExisting) {
        // rename(2) replaces in one step.
        if (::rename(source.c_str(), target.c_str()) != 0) {
            fail("cannot move", source, target);
        }
        return;
    }
    if (atomic) {
        // rename(2) always replaces; only RENAME_NOREPLACE refuses an existing
        // target in the same step.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (isUnsupported(errno)) {
                throw AtomicMoveNotSupported("the file system has no atomic move without replacement", source,
                                             target, lastError());
            }
            fail("cannot move", source, target);
        }
        return;
    }
    // A hard link fails on an existing target, so the new name appears only if
    // it was free; the source name is dropped after.
    if (::link(source.c_str(), target.c_str()) == 0) {
        if (::unlink(source.c_str()) != 0) {
            fail("cannot remove the moved file's old name", source);
        }
        return;
    }
    if (!isUnsupported(errno) && errno != EPERM) {
        fail("cannot move", source, target);
    }
    // No hard links here either: the check and the move are two steps.
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) {
        errno = EEXIST;
        fail("cannot move", source, target);
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
        fail("cannot move", source, target);
    }
}

bool PublicMaterialFileSystem::remove(const std::filesystem::path& path) const {
    return std::filesystem::remove(path);
}

const PublicMaterialFileSystem& PublicMaterialFileSystem::posix() {
    static const PublicMaterialFileSystem instance;
    return instance;
}

}  // namespace keldrow::cli::service
