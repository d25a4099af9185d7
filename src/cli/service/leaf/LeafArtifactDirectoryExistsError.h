#pragma once

#include <filesystem>
#include <utility>

#include "util/Errors.h"

namespace keldrow::cli::service::leaf {

// The artifact directory that an archive would be published as is there
// already (or lies outside the output directory): nothing was moved, and the
// directory named is left as it is.
class LeafArtifactDirectoryExistsError : public util::ArgumentError {
  public:
    explicit LeafArtifactDirectoryExistsError(std::filesystem::path directory)
        : util::ArgumentError("leaf artifact output directory already exists: " + directory.string()),
          directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }

  private:
    std::filesystem::path directory_;
};

}  // namespace keldrow::cli::service::leaf
