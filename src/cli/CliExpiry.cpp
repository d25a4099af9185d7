/*
 * Parses a text as an instant and compares it with the clock, taking an exception as "not
 * expired".
 */
#include "cli/CliExpiry.h"

#include "util/Instant.h"

namespace keldrow::cli {

bool CliExpiry::isExpired(std::optional<std::string_view> text, const util::Clock& clock) {
    if (!text) {
        return false;
    }
    try {
        return util::Instant::parse(*text) < clock.now();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace keldrow::cli
