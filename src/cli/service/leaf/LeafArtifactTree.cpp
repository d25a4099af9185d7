#include "cli/service/leaf/LeafArtifactTree.h"

#include <algorithm>
#include <vector>

#include "util/Errors.h"
#include "util/InterruptCleanup.h"

namespace keldrow::cli::service::leaf {

namespace fs = std::filesystem;

void LeafArtifactTree::remove(const fs::path& root, Links links, const std::string& failureMessage,
                              const fs::path& removedLast) {
    const auto rootStatus = fs::symlink_status(root);
    if (rootStatus.type() == fs::file_type::not_found) {
        return;
    }
    std::vector<fs::path> paths{root};
    if (fs::is_directory(rootStatus)) {
        // The default options never follow a link into another tree.
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
            paths.push_back(it->path());
        }
    }
    // Once nothing on the way is to be refused, an interrupt finishes the
    // removal (its clean-up removes links as links): a purge cut short would
    // leave the leaf's key behind.
    util::InterruptCleanup::Registration finishing;
    if (links == Links::REMOVE || std::none_of(paths.begin(), paths.end(), [](const fs::path& path) {
            std::error_code error;
            return fs::is_symlink(fs::symlink_status(path, error));
        })) {
        finishing = util::InterruptCleanup::removeOnInterrupt(root);
    }
    const fs::path last = removedLast.empty() ? fs::path() : root / removedLast;
    // The root sorts last by itself: it is a prefix of every other path.
    const auto rank = [&](const fs::path& path) { return path == root ? 2 : path == last ? 1 : 0; };
    std::sort(paths.begin(), paths.end(), [&](const fs::path& a, const fs::path& b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a.native() > b.native();
    });
    for (const auto& path : paths) {
        std::error_code error;
        const auto status = fs::symlink_status(path, error);
        if (status.type() == fs::file_type::not_found) {
            continue;
        }
        if (links == Links::REFUSE && fs::is_symlink(status)) {
            throw util::ArgumentError("refusing to purge a symbolic link: " + path.string());
        }
        try {
            // A file step: it waits for an interrupt's clean-up under way.
            const auto step = util::InterruptCleanup::defer();
            fs::remove(path);
        } catch (const fs::filesystem_error&) {
            throw util::CausedStateError(failureMessage, std::current_exception());
        }
    }
}

}  // namespace keldrow::cli::service::leaf
