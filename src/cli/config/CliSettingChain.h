#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/CliResolvedSetting.h"

namespace keldrow::cli::config {

// One source of a setting: a value with its source, or nothing when this source
// has none.
using CliSettingLocator = std::function<std::optional<CliResolvedSetting>()>;

// An ordered list of locators asked one after the other; the first that answers
// wins and later ones are not asked, so a given option keeps the connection file
// unread for that setting.
class CliSettingChain {
  public:
    // Fails with util::NullArgumentError for an empty locator.
    static CliSettingChain of(std::initializer_list<CliSettingLocator> locators);

    std::optional<CliResolvedSetting> locate() const;

    // A text counts as given when it is present and not blank; it is then used
    // trimmed. A value that trims to nothing counts as not given either, so a
    // resolved value is never blank.
    static std::optional<std::string> present(std::optional<std::string_view> text);

    // The value of a command-line option, if given.
    static CliSettingLocator commandLine(std::optional<std::string> value);
    // Whatever the supplier yields, unchanged, read from the connection store
    // only when the chain gets this far.
    static CliSettingLocator preference(std::function<std::optional<std::string>()> supplier);
    // A configured or built-in default, if given.
    static CliSettingLocator applicationDefault(std::optional<std::string> value);

  private:
    explicit CliSettingChain(std::vector<CliSettingLocator> locators) : locators_(std::move(locators)) {}

    std::vector<CliSettingLocator> locators_;
};

}  // namespace keldrow::cli::config
