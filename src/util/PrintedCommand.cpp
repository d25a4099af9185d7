/*
 * Builds a command text piece by piece: words puts the space before each addition, and outside
 * values pass through shellWord first.
 */
#include "util/PrintedCommand.h"

#include "util/Text.h"

namespace keldrow::util {

PrintedCommand& PrintedCommand::words(std::string_view words) {
    text_ += ' ';
    text_ += words;
    return *this;
}

PrintedCommand& PrintedCommand::word(std::string_view value) {
    return words(shellWord(value));
}

PrintedCommand& PrintedCommand::option(std::string_view name, std::string_view value) {
    return words(name).word(value);
}

}  // namespace keldrow::util
