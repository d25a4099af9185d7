#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldrow::cli::service::ca {

// The name rule of local CAs: trimmed, lower-cased, then [a-z0-9._-]{3,64}. The
// file-system storage adds that the first and last characters are letters or
// digits when it makes the name a directory.
class LocalCaNameRule {
  public:
    LocalCaNameRule() = delete;

    // ArgumentError "CA name is required" for an absent or blank name, else as
    // `normalize`.
    static std::string requireName(const std::optional<std::string>& name);

    // The trimmed, lower-cased name; ArgumentError "CA name must match
    // [a-z0-9._-]{3,64}" when it breaks the pattern, and "CA name <name> is
    // reserved for the CA catalog's own files" for a hidden name (a leading
    // dot, as the catalog's lock and every staging name have), the catalog's
    // name and the fixed temporary earlier versions staged it through.
    static std::string normalize(std::string_view name);

    static constexpr std::string_view pattern = "[a-z0-9._-]{3,64}";
};

}  // namespace keldrow::cli::service::ca
