#pragma once

#include <filesystem>
#include <string_view>

namespace keldrow::cli::service {

// The file system refuses an atomic move; a plain move may still work.
class AtomicMoveNotSupported : public std::filesystem::filesystem_error {
  public:
    using std::filesystem::filesystem_error::filesystem_error;
};

// The file steps of the public material writer, each a virtual call so that tests
// can fail any one of them (the tests run as root, where permission tricks do
// not fail). Every operation reports a failure as std::filesystem::filesystem_error.
// The members are the POSIX implementation; posix() is the one instance.
class PublicMaterialFileSystem {
  public:
    virtual ~PublicMaterialFileSystem() = default;

    // Creates the directory and every missing ancestor; existing ones are fine.
    virtual void createDirectories(const std::filesystem::path& directory) const;

    // Whether something exists at the path, links followed (a dangling link
    // gives false).
    virtual bool exists(const std::filesystem::path& path) const;

    // Creates a new, empty file readable and writable by the owner only. Fails
    // with the error code file_exists when the name is taken, links included.
    virtual void createExclusive(const std::filesystem::path& path) const;

    // Replaces the content of an existing file, without following a link, and
    // flushes it to storage.
    virtual void write(const std::filesystem::path& path, std::string_view bytes) const;

    // Moves one file. Atomic moves are one step: readers see the old target or
    // the new one. Without replaceExisting an existing target is never replaced,
    // even when another process creates it during the move. Fails with
    // AtomicMoveNotSupported when the file system has no atomic move of that kind.
    virtual void move(const std::filesystem::path& source, const std::filesystem::path& target,
                      bool replaceExisting, bool atomic) const;

    // Removes the file; false when there was none.
    virtual bool remove(const std::filesystem::path& path) const;

    static const PublicMaterialFileSystem& posix();
};

}  // namespace keldrow::cli::service
