#pragma once

#include "util/Record.h"

namespace keldrow::cli::config {

// Where a resolved setting came from, strongest first.
enum class CliSettingSource {
    COMMAND_LINE,         // the command's own option
    PREFERENCE_FILE,      // the connection store
    APPLICATION_DEFAULT,  // the configured default
};
KELDROW_ENUM(CliSettingSource, COMMAND_LINE, PREFERENCE_FILE, APPLICATION_DEFAULT)

}  // namespace keldrow::cli::config
