#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/Uuid.h"

namespace keldrow::cli::service::leaf {

// Removes the local artifact directory of a revoked leaf: the one direct child
// of the output directory named "leaf-" ... "-" + issuance id whose manifest
// names that issuance. It refuses when no directory or several match, never
// follows a symbolic link and never removes one. Local files only; no server call.
class LeafLocalArtifactPurger {
  public:
    static constexpr std::string_view manifestFileName = "manifest.json";

    virtual ~LeafLocalArtifactPurger() = default;

    // The path of the directory it removed. Fails with ArgumentError when the
    // parent is not a directory, when no directory or several match, or when the
    // removal meets a symbolic link; with StateError "unable to purge local leaf
    // artifacts" when a path cannot be removed.
    virtual std::filesystem::path purge(const std::filesystem::path& outputDirectory,
                                        const util::Uuid& issuanceId) const;

    static std::filesystem::path findArtifactDirectory(const std::filesystem::path& parent,
                                                       const util::Uuid& issuanceId);

    // Whether "manifest.json", a regular file (not a link) directly inside the
    // directory, holds a JSON object whose `issuanceId` is the id's canonical
    // text. An unreadable or malformed manifest answers false.
    static bool manifestMatches(const std::filesystem::path& directory, const util::Uuid& issuanceId);

    // Removes the tree, "manifest.json" last, so that a removal stopped by a link
    // leaves a directory that can still be identified and purged again.
    static void deleteTree(const std::filesystem::path& directory);
};

}  // namespace keldrow::cli::service::leaf
