/*
 * Turns CA names into directories below a scope directory, looks for symbolic links on the way to
 * a path, and deletes a CA's directory tree. Containment is decided on path text alone, while the
 * link tests and the deletion ask the file system. The link walk and the name resolver both
 * normalize their paths first and then rely on the same containment test. No state is kept between
 * calls, so a link test tells only how the disk stood at that moment.
 */
#include "cli/service/ca/LocalCaPaths.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "util/Errors.h"
#include "util/Paths.h"

namespace keldrow::cli::service::ca {

namespace {

bool isLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Whole components are compared, not characters: /s/ab is not under /s/a, because "ab" differs
// from "a". Both paths must already be normalized, since a ".." component would be compared as
// plain text.
bool LocalCaPaths::isUnder(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) {
            return false;
        }
    }
    return true;
}

bool LocalCaPaths::isSymbolicLink(const std::filesystem::path& path) {
    // With the error_code overload a failed lookup gives a status that is not a link, instead of
    // an exception.
    std::error_code error;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
}

bool LocalCaPaths::exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::status(path, error));
}

std::optional<std::filesystem::path> LocalCaPaths::firstSymbolicLink(const std::filesystem::path& root,
                                                                     const std::filesystem::path& target) {
    const std::filesystem::path base = util::absoluteNormalized(root);
    const std::filesystem::path normalTarget = util::absoluteNormalized(target);
    // The walk below steps over as many components of the target as the base has, which stays in
    // range only because the base is a prefix of the target.
    if (!isUnder(normalTarget, base)) {
        throw util::StateError("Local CA path escapes its storage root");
    }
    if (isSymbolicLink(base)) {
        return base;
    }
    // Each remaining component is appended and tested in turn. For base /s and target /s/x/y the
    // tests run on /s, /s/x and /s/x/y, so the link nearest the root is the one returned.
    std::filesystem::path current = base;
    auto component = normalTarget.begin();
    for (auto skipped = base.begin(); skipped != base.end(); ++skipped) {
        ++component;
    }
    for (; component != normalTarget.end(); ++component) {
        current /= *component;
        if (isSymbolicLink(current)) {
            return current;
        }
    }
    return std::nullopt;
}

void LocalCaPaths::rejectSymbolicLinks(const std::filesystem::path& root,
                                       const std::filesystem::path& target) {
    if (const auto link = firstSymbolicLink(root, target)) {
        throw util::StateError(linkRefusal(*link));
    }
}

std::string LocalCaPaths::linkRefusal(const std::filesystem::path& link) {
    return "Local CA storage path contains a symbolic link: " + link.string();
}

bool LocalCaPaths::isSafeSegment(std::string_view name) {
    if (name.size() < 3 || name.size() > 64 || !isLetterOrDigit(name.front()) ||
        !isLetterOrDigit(name.back())) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return isLetterOrDigit(c) || c == '.' || c == '_' || c == '-'; });
}

std::filesystem::path LocalCaPaths::resolveCaDirectory(const std::filesystem::path& scopeDirectory,
                                                       const std::optional<std::string>& name) {
    if (!name || !isSafeSegment(*name)) {
        throw util::ArgumentError("CA name must be a safe storage path segment");
    }
    const std::filesystem::path scope = util::absoluteNormalized(scopeDirectory);
    const std::filesystem::path directory = util::absoluteNormalized(scope / *name);
    if (!isUnder(directory, scope)) {
        throw util::ArgumentError("CA name escapes the scoped storage directory");
    }
    return directory;
}

void LocalCaPaths::deleteDirectoryRecursively(const std::filesystem::path& directory,
                                              const util::FileOperations& files) {
    try {
        // The entries are collected before anything is removed, so deletions cannot disturb the
        // running iterator.
        std::vector<std::filesystem::path> entries{directory};
        // The walk does not follow links: a linked directory is one entry.
        for (std::filesystem::recursive_directory_iterator it(directory), end; it != end; ++it) {
            entries.push_back(it->path());
        }
        // A parent's path text is a prefix of its children's and so sorts below them; descending
        // order puts /s/ca/key before /s/ca, and each directory is empty when its turn comes.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.native() > b.native(); });
        for (const auto& entry : entries) {
            std::error_code error;
            // An entry that has vanished since the walk counts as deleted. The status is taken
            // without following links, so a dangling link still counts as present and is removed.
            if (!std::filesystem::exists(std::filesystem::symlink_status(entry, error))) {
                continue;
            }
            try {
                files.remove(entry);
            } catch (const std::system_error&) {
                // The outer handler catches this error too and wraps it again, so the caller sees
                // the directory first and the failing entry as its cause.
                throw util::CausedStateError("Unable to delete local CA path: " + entry.string(),
                                             std::current_exception());
            }
        }
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to clear local CA directory: " + directory.string(),
                                     std::current_exception());
    }
}

}  // namespace keldrow::cli::service::ca
