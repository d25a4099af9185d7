#include "util/FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace keldrow::util {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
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

class PosixFileOperations final : public FileOperations {
  public:
    std::filesystem::file_status status(const std::filesystem::path& path) const override {
        std::error_code error;
        const auto result = std::filesystem::status(path, error);
        if (error && result.type() != std::filesystem::file_type::not_found) {
            throw std::filesystem::filesystem_error("cannot read the status", path, error);
        }
        return result;
    }

    std::string readFile(const std::filesystem::path& path) const override {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            fail("cannot open for reading", path, errno);
        }
        std::string content;
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("cannot read", path, errno);
            }
            if (got == 0) {
                return content;
            }
            content.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void createDirectories(const std::filesystem::path& directory) const override {
        std::filesystem::create_directories(directory);
    }

    void writeFile(const std::filesystem::path& path, std::string_view content) const override {
        // Created owner-only, so that the content is never readable by others,
        // not even before the permissions are set.
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd.get() < 0) {
            fail("cannot open for writing", path, errno);
        }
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
        // The move that follows must never publish a file whose content is still
        // only in memory.
        if (::fsync(fd.get()) != 0 && errno != EINVAL) {
            fail("cannot flush", path, errno);
        }
        if (fd.release() != 0) {
            fail("cannot close", path, errno);
        }
    }

    void moveAtomically(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            throw std::filesystem::filesystem_error("cannot move atomically", from, to,
                                                    std::error_code(errno, std::generic_category()));
        }
    }

    void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        std::error_code error;
        std::filesystem::rename(from, to, error);
        if (!error) {
            return;
        }
        if (error != std::errc::cross_device_link) {
            throw std::filesystem::filesystem_error("cannot move", from, to, error);
        }
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(from);
    }

    void setPermissions(const std::filesystem::path& path,
                        std::filesystem::perms permissions) const override {
        std::filesystem::permissions(path, permissions, std::filesystem::perm_options::replace);
    }

    bool remove(const std::filesystem::path& path) const override {
        if (::unlink(path.c_str()) == 0) {
            return true;
        }
        if (errno == ENOENT) {
            return false;
        }
        fail("cannot remove", path, errno);
    }
};

}  // namespace

const FileOperations& FileOperations::posix() {
    static const PosixFileOperations instance;
    return instance;
}

}  // namespace keldrow::util
