#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/FileOperations.h"

namespace keldrow::cli::service {

// Saves public certificate material from the server into a directory the user
// named: PEM certificates only, nothing holding a private key, one file name
// directly inside the directory, never over an existing file unless forced, and
// never a half-written target (a temporary file, owner-only, moved into place).
// Every failure is an expected failure::CliUserMessageException with a next-action hint.
class PublicMaterialFileWriter {
  public:
    // Checks that the bytes are public PEM certificate material, ends them with a
    // line break if needed and writes them with `write`. Returns the absolute,
    // normalised path written.
    static std::filesystem::path writePem(std::string_view bytes,
                                          const std::optional<std::filesystem::path>& directory,
                                          std::optional<std::string_view> fileName, bool force,
                                          const util::FileOperations& files = util::FileOperations::posix());

    // Writes the US-ASCII text as the file name inside the directory, creating
    // the directory and its parents. Returns the absolute, normalised target.
    static std::filesystem::path write(const std::optional<std::filesystem::path>& directory,
                                       std::optional<std::string_view> fileName, std::string_view text,
                                       bool force,
                                       const util::FileOperations& files = util::FileOperations::posix());
};

}  // namespace keldrow::cli::service
