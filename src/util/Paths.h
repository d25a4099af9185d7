#pragma once

#include <filesystem>

namespace keldrow::util {

// The path made absolute against the working directory of the moment and folded
// lexically ("." dropped, ".." folded, no trailing separator). Links are not
// followed. The empty path names the working directory, as "." does.
std::filesystem::path absoluteNormalized(const std::filesystem::path& path);

}  // namespace keldrow::util
