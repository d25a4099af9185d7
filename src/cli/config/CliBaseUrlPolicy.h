#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldrow::cli::config {

// What a backend base URL must be before any command uses it: http or https, a
// host, no user information, no fragment, and plain http only to a loopback
// name. A path or query passes here; the origin check refuses them later.
class CliBaseUrlPolicy {
  public:
    CliBaseUrlPolicy() = delete;

    // The trimmed text, unchanged otherwise (case kept, no port added). Fails
    // with failure::CliConfigurationException.
    static std::string requireValid(std::optional<std::string_view> baseUrl);
};

}  // namespace keldrow::cli::config
