/*
 * Turns typed SAN text into a LeafSan; only the type is interpreted, and the value is moved
 * through without any check.
 */
#include "cert/api/contract/leaf/LeafSan.h"

#include "util/Text.h"

namespace keldrow::cert::api::contract::leaf {

LeafSanType leafSanTypeFromCode(std::optional<std::string_view> code) {
    if (!code || util::isBlank(*code)) {
        throw util::ArgumentError("SAN type is required");
    }
    // " dns " becomes "DNS", which the exact-name lookup below accepts.
    const std::string name = util::toUpperCase(util::trim(*code));
    try {
        return util::enumValueOf<LeafSanType>(name);
    } catch (const util::ArgumentError&) {
        // current_exception has to be called inside the handler to capture the lookup error as the
        // cause.
        throw util::CausedArgumentError("SAN type must be DNS or IP", std::current_exception());
    }
}

LeafSan LeafSan::fromText(std::optional<std::string_view> type, std::optional<std::string> value) {
    return LeafSan{leafSanTypeFromCode(type), std::move(value)};
}

}  // namespace keldrow::cert::api::contract::leaf
