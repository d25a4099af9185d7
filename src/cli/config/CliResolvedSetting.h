#pragma once

#include <string>

#include "cli/config/CliSettingSource.h"

namespace keldrow::cli::config {

// A setting's value and the source that gave it. A resolved value is never blank.
class CliResolvedSetting {
  public:
    // Fails with util::ArgumentError for a blank value.
    CliResolvedSetting(std::string value, CliSettingSource source);

    const std::string& value() const { return value_; }
    CliSettingSource source() const { return source_; }

    bool operator==(const CliResolvedSetting&) const = default;

  private:
    std::string value_;
    CliSettingSource source_;
};

std::ostream& operator<<(std::ostream& out, const CliResolvedSetting& setting);

}  // namespace keldrow::cli::config
