#pragma once

#include <filesystem>

#include "util/Secret.h"

namespace keldrow::cli::auth {

// Reads a password from a file for unattended sign-in. The file must be a
// regular file (links followed) that neither group nor others may write, of 1 to
// 4096 bytes, holding one password and at most one trailing line ending. Bytes
// that are not UTF-8 become U+FFFD. Every refusal is a failure::CliUserMessageException
// (USER_INPUT); the bytes read are wiped whatever the outcome.
class CliSecretFileReader {
  public:
    CliSecretFileReader() = delete;

    static util::SecretString read(const std::filesystem::path& path);

    static constexpr std::size_t maximumBytes = 4096;

    // The text without one trailing "\r\n", "\n" or "\r".
    static std::string_view contentEndWithoutOneTrailingLineEnding(std::string_view text);
    static bool containsLineEnding(std::string_view text);
};

}  // namespace keldrow::cli::auth
