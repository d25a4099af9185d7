#pragma once

#include <spdlog/logger.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "util/Instant.h"

namespace keldrow::cli::command::ca {

// The console pieces the server CA commands share: the lifecycle warning block,
// the end of a failed lifecycle change, and value texts.
class CaLifecycleOutput {
  public:
    CaLifecycleOutput() = delete;

    struct WarningRow {
        std::string_view label;
        std::string_view value;
    };
    // The warning line, an empty line, the section and its three warning rows,
    // an empty line.
    static void warningBlock(std::string_view warning, std::string_view section, const WarningRow (&rows)[3]);

    // What a refused change says when the server's state moved on (HTTP 409).
    struct Conflict {
        std::string_view logPrefix;    // "... conflict: correlationId=" without the id
        std::string_view warning;      // what did not happen
        std::string_view nextCommand;  // the "command" row
    };
    // A 409 refusal becomes the conflict warning with its log line and rows, and
    // the run fails; everything else goes to the failure sink as "<action> failed".
    static void handleFailure(std::string_view action, std::exception_ptr failure, const Conflict& conflict,
                              spdlog::logger& log) noexcept;

    static void emptyLine();
    static std::optional<std::string> instantText(const std::optional<util::Instant>& instant);
};

}  // namespace keldrow::cli::command::ca
