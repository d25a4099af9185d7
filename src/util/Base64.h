#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 of RFC 4648: the standard alphabet ("+", "/") and the URL-safe one
// ("-", "_"). Decoding is strict about the alphabet: any other character,
// white space included, refuses the text. Padding is optional, but padding that
// is present must be complete and stand only at the end.
namespace keldrow::util {

// The bytes, or nothing for text that is not Base64 of that alphabet.
std::optional<std::string> decodeBase64(std::string_view text);
std::optional<std::string> decodeBase64Url(std::string_view text);

// Without padding, as compact JWS segments carry it.
std::string encodeBase64Url(std::string_view bytes);

}  // namespace keldrow::util
