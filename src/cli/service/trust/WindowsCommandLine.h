#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldrow::cli::service::trust {

// Windows hands a program one command-line text, which the program's C runtime
// splits back into arguments. These are the quoting rules of that split, so
// that each element of an argument vector arrives as exactly one argument,
// unchanged, with no shell in between.
class WindowsCommandLine {
  public:
    WindowsCommandLine() = delete;

    // One argument: unchanged when it is not empty and holds no blank, tab,
    // line feed, vertical tab or double quote; otherwise in double quotes, each
    // inner double quote escaped with a backslash and the backslashes before a
    // double quote (or before the closing one) doubled.
    static std::string quoteArgument(std::string_view argument);

    // The program name is split by simpler rules (up to the next blank, or
    // between double quotes without escapes): it is quoted when it holds a blank
    // or tab, and one holding a double quote or line break cannot be written
    // and raises ArgumentError "Program path cannot be written on a Windows
    // command line".
    static std::string quoteProgram(std::string_view program);

    // The whole command line of an argument vector, elements separated by one
    // blank.
    static std::string join(const std::vector<std::string>& arguments);
};

}  // namespace keldrow::cli::service::trust
