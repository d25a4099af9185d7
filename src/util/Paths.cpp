#include "util/Paths.h"

namespace keldrow::util {

std::filesystem::path absoluteNormalized(const std::filesystem::path& path) {
    // std::filesystem::absolute refuses the empty path; an option given as ''
    // means the working directory.
    std::filesystem::path normal =
        (path.empty() ? std::filesystem::current_path() : std::filesystem::absolute(path)).lexically_normal();
    // "dir/" normalises to "dir/"; the separator would make it name nothing.
    if (normal.has_relative_path() && normal.filename().empty()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace keldrow::util
