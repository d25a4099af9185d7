/*
 * Presence check for contract text fields; the empty test comes first, so the optional is read
 * only when it holds a value.
 */
#include "cert/api/contract/FieldChecks.h"

#include <string>

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cert::api::contract {

void requireText(std::optional<std::string_view> value, std::string_view field) {
    if (!value || util::isBlank(*value)) {
        throw util::ArgumentError(std::string(field) + " is required");
    }
}

}  // namespace keldrow::cert::api::contract
