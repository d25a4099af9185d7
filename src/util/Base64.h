#pragma once

#include <string>
#include <string_view>

// Base64 of RFC 4648: the standard alphabet ("+", "/") and the URL-safe one
// ("-", "_") of compact JWS segments.
namespace keldrow::util {

// Padding is optional, but when present it ends the data. Any other character,
// a dangling single character or bits left over in the last group raise
// ArgumentError with the offending position; nothing is skipped.
std::string decodeBase64(std::string_view text);
std::string decodeBase64Url(std::string_view text);

// The standard alphabet with "=" padding and no line breaks.
std::string encodeBase64(std::string_view bytes);

// The URL-safe form without padding, as compact JWS segments carry it.
std::string encodeBase64Url(std::string_view bytes);

}  // namespace keldrow::util
