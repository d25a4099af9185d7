#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/Errors.h"

namespace keldrow::cli::service::leaf {

// The output directory cannot be made: the path, or one above it, is there as
// something other than a directory (`path`, and what it is). Nothing was
// written.
class LeafOutputNotDirectoryError : public util::ArgumentError {
  public:
    enum class Kind { FILE, OTHER, DANGLING_LINK, LINK_LOOP };

    LeafOutputNotDirectoryError(std::filesystem::path path, Kind kind)
        : util::ArgumentError("leaf artifact output directory cannot be made: " + path.string() + " " +
                              std::string(described(kind))),
          path_(std::move(path)),
          kind_(kind) {}

    const std::filesystem::path& path() const { return path_; }
    Kind kind() const { return kind_; }

    // What the path is, as a message says it after the path: "is a file".
    static constexpr std::string_view described(Kind kind) {
        switch (kind) {
            case Kind::FILE:
                return "is a file";
            case Kind::DANGLING_LINK:
                return "is a link to nothing";
            case Kind::LINK_LOOP:
                return "is a link that loops";
            case Kind::OTHER:
                break;
        }
        return "is not a directory";
    }

  private:
    std::filesystem::path path_;
    Kind kind_;
};

}  // namespace keldrow::cli::service::leaf
