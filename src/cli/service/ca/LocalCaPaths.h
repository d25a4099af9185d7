#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/FileOperations.h"

namespace keldrow::cli::service::ca {

// The path guards of the local CA store. Paths are made absolute against the
// working directory and folded lexically, never by asking the file system, and
// a path lies under another when that one is a component-wise prefix of it (a
// path lies under itself). Link tests look at a path without following it; a
// path that does not exist is no link.
class LocalCaPaths {
  public:
    LocalCaPaths() = delete;

    static bool isUnder(const std::filesystem::path& path, const std::filesystem::path& root);

    static bool isSymbolicLink(const std::filesystem::path& path);

    // Something exists at the path, links followed.
    static bool exists(const std::filesystem::path& path);

    // Refuses a target outside the root ("Local CA path escapes its storage
    // root") and a link at the root or at any path from the root down to the
    // target, the target included ("Local CA storage path contains a symbolic
    // link: " and that path). Directories above the root are not looked at.
    static void rejectSymbolicLinks(const std::filesystem::path& root, const std::filesystem::path& target);

    // The first of those paths that is a link, or none; the escape refused as above.
    static std::optional<std::filesystem::path> firstSymbolicLink(const std::filesystem::path& root,
                                                                  const std::filesystem::path& target);

    // "Local CA storage path contains a symbolic link: " and the link's path.
    static std::string linkRefusal(const std::filesystem::path& link);

    // The directory of a CA in the scope directory. The name must match
    // [a-z0-9][a-z0-9._-]{1,62}[a-z0-9] (ArgumentError "CA name must be a safe
    // storage path segment") and stay inside ("CA name escapes the scoped
    // storage directory").
    static std::filesystem::path resolveCaDirectory(const std::filesystem::path& scopeDirectory,
                                                    const std::optional<std::string>& name);

    // Deletes the directory and everything under it, deepest entries first; a
    // link is deleted as a link and its target left alone. Fails with StateError
    // "Unable to clear local CA directory: " and the directory, caused by
    // "Unable to delete local CA path: " and the entry for a failed deletion;
    // what was deleted before stays deleted.
    static void deleteDirectoryRecursively(const std::filesystem::path& directory,
                                           const util::FileOperations& files = util::FileOperations::posix());

    static bool isSafeSegment(std::string_view name);
};

}  // namespace keldrow::cli::service::ca
