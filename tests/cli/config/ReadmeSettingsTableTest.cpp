// The README's table of settings is written from the built-in table, so a key
// added, renamed or given another default there fails here until the README
// says the same.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cli/config/CliConfiguration.h"
#include "cli/config/CliConfigurationDefaults.h"

namespace keldrow::cli::config {
namespace {

const std::string beginMarker = "<!-- settings table: begin -->\n";
const std::string endMarker = "<!-- settings table: end -->";

std::string expectedTable() {
    std::ostringstream table;
    table << "| Key (`-Dkey=value`) | Environment variable | Default |\n";
    table << "|---|---|---|\n";
    for (const auto& setting : builtInDefaults()) {
        table << "| `" << setting.key << "` | `" << CliConfiguration::environmentName(setting.key) << "` | `"
              << setting.value << "` |\n";
    }
    return table.str();
}

std::string readmeText() {
    std::ifstream in(std::string(KELDROW_SOURCE_DIR) + "/README.md", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ReadmeSettingsTableTest, ReadmeListsEveryBuiltInKeyWithItsDefault) {
    const std::string readme = readmeText();
    ASSERT_FALSE(readme.empty()) << "README.md not found";
    const auto begin = readme.find(beginMarker);
    ASSERT_NE(begin, std::string::npos) << "README.md lacks the line " << beginMarker;
    const auto start = begin + beginMarker.size();
    const auto end = readme.find(endMarker, start);
    ASSERT_NE(end, std::string::npos) << "README.md lacks the line " << endMarker;
    const std::string expected = expectedTable();
    EXPECT_EQ(readme.substr(start, end - start), expected)
        << "Replace the lines between the markers in README.md with:\n"
        << expected;
}

TEST(ReadmeSettingsTableTest, TableCellsCannotBreakTheMarkdown) {
    // A "|" or a backtick in a key or default would split or end a cell.
    for (const auto& setting : builtInDefaults()) {
        EXPECT_EQ(setting.value.find_first_of("|`"), std::string::npos) << setting.key;
        EXPECT_EQ(setting.key.find_first_of("|`"), std::string::npos) << setting.key;
    }
}

}  // namespace
}  // namespace keldrow::cli::config
