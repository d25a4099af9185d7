#pragma once

// What every fuzz target shares: the input as text, a scratch directory for the
// decoders that read a file, and the rule that a decoder may refuse input only
// with the library's own errors.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/TempDirectory.h"
#include "util/Errors.h"

namespace keldrow::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// One scratch directory for the whole run.
inline const std::filesystem::path& scratch() {
    static const testing::TempDirectory directory;
    return directory.path();
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Runs the decoder; its documented refusals end the case, anything else escapes
// and is a finding.
template <class F>
void refusing(F&& decode) {
    try {
        decode();
    } catch (const util::ArgumentError&) {
    } catch (const util::StateError&) {
    }
}

}  // namespace keldrow::fuzz
