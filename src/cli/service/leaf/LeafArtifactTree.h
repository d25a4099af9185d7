#pragma once

#include <filesystem>
#include <string>

namespace keldrow::cli::service::leaf {

// Removal of a leaf artifact tree (a staging directory, a published artifact
// directory) without ever following a symbolic link.
class LeafArtifactTree {
  public:
    LeafArtifactTree() = delete;

    enum class Links {
        REMOVE,  // a link is removed like a file; its target is never touched
        REFUSE,  // a link stops the removal with ArgumentError "refusing to purge a symbolic link: " + path
    };

    // Walks the tree under `root` (the root included) without following links and
    // removes each path that still exists, in reverse lexicographic order of the
    // path bytes, so that contents go before the directory holding them;
    // `removedLast`, a file directly in the root, goes after every other path but
    // the root. Stops at the first path it cannot remove, with StateError
    // `failureMessage` carrying the cause; what was removed before stays removed.
    // A missing root is nothing to do. Failures of the walk itself are
    // std::filesystem::filesystem_error. An interrupt once the walk found
    // nothing to refuse removes the rest of the tree.
    static void remove(const std::filesystem::path& root, Links links, const std::string& failureMessage,
                       const std::filesystem::path& removedLast = {});
};

}  // namespace keldrow::cli::service::leaf
