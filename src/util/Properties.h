#pragma once

#include <map>
#include <string>
#include <string_view>

// The line-oriented properties text of the small key=value files the program
// keeps and reads, in the usual dialect of ".properties" files.
namespace keldrow::util {

// The entries of a properties text, a later line winning over an earlier one.
// Blank lines and lines whose first non-blank character is "#" or "!" are
// skipped; a line ending in an odd number of backslashes continues on the next,
// whose leading blanks are dropped. The key ends at the first unescaped "=", ":"
// or blank. Backslash escapes: \t \n \r \f, \uXXXX, and any other character
// standing for itself. A malformed \uXXXX fails with ArgumentError.
std::map<std::string, std::string> parseProperties(std::string_view text);

// A value as it is written after "key=": backslash doubled, "=", ":", "#" and
// "!" escaped, tab, line feed, carriage return and form feed as \t \n \r \f, a
// leading space as "\ ", everything else unchanged.
std::string escapePropertyValue(std::string_view value);

}  // namespace keldrow::util
