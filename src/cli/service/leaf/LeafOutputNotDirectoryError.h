#pragma once

#include <filesystem>
#include <utility>

#include "util/Errors.h"

namespace keldrow::cli::service::leaf {

// The output directory cannot be made: the path, or one above it, is there as
// something other than a directory (`path`, a regular file when `isFile`).
// Nothing was written.
class LeafOutputNotDirectoryError : public util::ArgumentError {
  public:
    LeafOutputNotDirectoryError(std::filesystem::path path, bool isFile)
        : util::ArgumentError("leaf artifact output directory cannot be made: " + path.string() +
                              (isFile ? " is a file" : " is not a directory")),
          path_(std::move(path)),
          isFile_(isFile) {}

    const std::filesystem::path& path() const { return path_; }
    bool isFile() const { return isFile_; }

  private:
    std::filesystem::path path_;
    bool isFile_;
};

}  // namespace keldrow::cli::service::leaf
