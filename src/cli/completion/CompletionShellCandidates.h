#pragma once

#include <array>
#include <string_view>

namespace keldrow::cli::completion {

// The shells `keldrow completion` writes a script for, in the order completion
// offers them: bash, then zsh.
class CompletionShellCandidates {
  public:
    const std::string_view* begin() const { return shells.data(); }
    const std::string_view* end() const { return shells.data() + shells.size(); }

    static constexpr std::array<std::string_view, 2> shells = {"bash", "zsh"};
};

}  // namespace keldrow::cli::completion
