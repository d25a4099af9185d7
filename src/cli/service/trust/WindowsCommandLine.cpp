/*
 * Joins an argument list into the single command line that Windows passes to a process, quoted so
 * that the usual C runtime rules split it back into the same words. The program comes first and
 * has its own rule, because backslashes do not escape anything in that position.
 */
#include "cli/service/trust/WindowsCommandLine.h"

#include "util/Errors.h"

namespace keldrow::cli::service::trust {

std::string WindowsCommandLine::quoteArgument(std::string_view argument) {
    // An empty argument needs quotes or it would vanish from the line. Backslashes alone need
    // none, as they are special only before a quote.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // 2n + 1 backslashes read back as n backslashes and a literal quote.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    // Before the closing quote, 2n backslashes read back as n.
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

std::string WindowsCommandLine::quoteProgram(std::string_view program) {
    // A quote inside the program path cannot be escaped, so it is refused, as are line breaks.
    if (program.find_first_of("\"\r\n") != std::string_view::npos) {
        throw util::ArgumentError("Program path cannot be written on a Windows command line");
    }
    if (!program.empty() && program.find_first_of(" \t") == std::string_view::npos) {
        return std::string(program);
    }
    return "\"" + std::string(program) + "\"";
}

// An empty list gives an empty line; an empty first element gives a pair of quotes.
std::string WindowsCommandLine::join(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (index > 0) {
            line.push_back(' ');
        }
        line += index == 0 ? quoteProgram(arguments[index]) : quoteArgument(arguments[index]);
    }
    return line;
}

}  // namespace keldrow::cli::service::trust
