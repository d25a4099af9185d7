#pragma once

#include <string>
#include <string_view>

#include "util/Platform.h"
#include "util/Record.h"

namespace keldrow::util {

// The pretty layout of the stored JSON documents that people read and diff:
// objects one member a line, indented two spaces per object level, " : " between
// key and value; arrays inline ("[ 1, 2 ]", "[ ]") adding no indentation of their
// own; an empty object "{ }". Lines end with the separator given, and nothing
// follows the closing bracket of the document.
//
// Strings are escaped only where JSON requires it: the quote, the backslash and
// the control characters below U+0020 (\b \t \n \f \r, else \u00XX). Other
// characters are written as they are; malformed UTF-8 becomes U+FFFD.
std::string prettyJson(const Json& document, std::string_view lineSeparator = util::lineSeparator);

// One JSON string literal, escaped as above.
std::string jsonStringLiteral(std::string_view text);

}  // namespace keldrow::util
