/*
 * Builds a setting's value with its source and refuses a blank one at construction, so code
 * holding the result need not check again.
 */
#include "cli/config/CliResolvedSetting.h"

#include <ostream>

#include "util/Text.h"

namespace keldrow::cli::config {

CliResolvedSetting::CliResolvedSetting(std::string value, CliSettingSource source)
    : value_(std::move(value)), source_(source) {
    // Tests the member, because the parameter has already been moved from.
    if (util::isBlank(value_)) {
        throw util::ArgumentError("A resolved setting must not be blank.");
    }
}

std::ostream& operator<<(std::ostream& out, const CliResolvedSetting& setting) {
    return out << "CliResolvedSetting[value=" << setting.value()
               << ", source=" << util::enumName(setting.source()) << "]";
}

}  // namespace keldrow::cli::config
