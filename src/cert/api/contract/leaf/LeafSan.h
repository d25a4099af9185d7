#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/Record.h"

namespace keldrow::cert::api::contract::leaf {

enum class LeafSanType { DNS, IP };
KELDROW_ENUM(LeafSanType, DNS, IP)

// The type of a --san value: trimmed, upper-cased, then the exact constant name.
// Fails with ArgumentError "SAN type is required" or "SAN type must be DNS or IP".
LeafSanType leafSanTypeFromCode(std::optional<std::string_view> code);

// A subject alternative name. In a JSON answer the type must be the exact
// constant name; text from the command line goes through `fromText`.
struct LeafSan {
    std::optional<LeafSanType> type;
    std::optional<std::string> value;  // the DNS name or IP address, unchanged

    // The type parsed by leafSanTypeFromCode, whose failures pass through; the
    // value is kept untrimmed.
    static LeafSan fromText(std::optional<std::string_view> type, std::optional<std::string> value);

    bool operator==(const LeafSan&) const = default;
};
KELDROW_RECORD(LeafSan, type, value)

}  // namespace keldrow::cert::api::contract::leaf
