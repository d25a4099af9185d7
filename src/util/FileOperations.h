#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace keldrow::util {

// The file-system steps behind the stored files, so that tests can fail any one
// of them. Every operation reports a failure as std::filesystem::filesystem_error.
class FileOperations {
  public:
    virtual ~FileOperations() = default;

    // The status of the path, links followed; a missing path gives the type
    // not_found rather than a failure.
    virtual std::filesystem::file_status status(const std::filesystem::path& path) const = 0;

    // The whole content of a file.
    virtual std::string readFile(const std::filesystem::path& path) const = 0;

    // Creates the directory and every missing ancestor with default permissions.
    virtual void createDirectories(const std::filesystem::path& directory) const = 0;

    // Creates the file owner-only (rw-------) or truncates it, writes the whole
    // content and flushes it to storage.
    virtual void writeFile(const std::filesystem::path& path, std::string_view content) const = 0;

    // Replaces `to` with `from` in one step: readers see the old file or the new one.
    virtual void moveAtomically(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;

    // Replaces `to` with `from` by any means, copying across file systems.
    virtual void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;

    // Sets the permission bits, links followed. Fails where the file system has
    // no POSIX permissions or refuses the change.
    virtual void setPermissions(const std::filesystem::path& path,
                                std::filesystem::perms permissions) const = 0;

    // Removes a file (a link itself, not its target); false when there was none.
    virtual bool remove(const std::filesystem::path& path) const = 0;

    // The real file system.
    static const FileOperations& posix();
};

}  // namespace keldrow::util
