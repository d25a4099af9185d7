#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/Errors.h"

namespace keldrow::util {

// A URI reference split into its components by the RFC 2396 grammar (with the
// RFC 2732 IPv6 literal and an empty authority before a path allowed). The
// authority is taken as server-based (user information, host, port) wherever it
// qualifies; otherwise it is registry-based and the reference has no host.
struct UriReference {
    std::optional<std::string> scheme;
    bool opaque = false;  // scheme ":" and no "/" after it
    std::optional<std::string> authority;
    std::optional<std::string> userInfo;
    std::optional<std::string> host;  // an IPv6 literal keeps its brackets
    std::int32_t port = -1;           // -1 when none is given
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Fails with UriSyntaxError.
    static UriReference parse(std::string_view text);
};

class UriSyntaxError : public ArgumentError {
  public:
    UriSyntaxError(const std::string& reason, std::string_view input, std::size_t index);
};

}  // namespace keldrow::util
