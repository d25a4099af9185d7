/*
 * Resolves a setting by asking locators in order until one answers. The factories wrap an option,
 * a stored preference or a default as a locator that yields nothing for a blank value, which is
 * what lets `locate` pass on to the next one. Nothing is cached, so each `locate` call asks again.
 */
#include "cli/config/CliSettingChain.h"

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::config {

namespace {

CliSettingLocator presentValue(std::optional<std::string> value, CliSettingSource source) {
    // The value is trimmed and judged once, when the locator is built; a call only copies the
    // result.
    return [value = CliSettingChain::present(value), source]() -> std::optional<CliResolvedSetting> {
        if (!value) {
            return std::nullopt;
        }
        return CliResolvedSetting(*value, source);
    };
}

}  // namespace

CliSettingChain CliSettingChain::of(std::initializer_list<CliSettingLocator> locators) {
    std::vector<CliSettingLocator> copied(locators);
    for (const auto& locator : copied) {
        if (!locator) {
            throw util::NullArgumentError("A setting chain cannot hold a missing locator.");
        }
    }
    return CliSettingChain(std::move(copied));
}

std::optional<CliResolvedSetting> CliSettingChain::locate() const {
    for (const auto& locator : locators_) {
        if (auto found = locator()) {
            return found;
        }
    }
    return std::nullopt;
}

std::optional<std::string> CliSettingChain::present(std::optional<std::string_view> text) {
    if (!text || util::isBlank(*text)) {
        return std::nullopt;
    }
    std::string trimmed = util::trim(*text);
    // Catches a text that `isBlank` let through but that trims to nothing.
    if (util::isBlank(trimmed)) {
        return std::nullopt;
    }
    return trimmed;
}

CliSettingLocator CliSettingChain::commandLine(std::optional<std::string> value) {
    return presentValue(std::move(value), CliSettingSource::COMMAND_LINE);
}

CliSettingLocator CliSettingChain::preference(std::function<std::optional<std::string>()> supplier) {
    if (!supplier) {
        throw util::NullArgumentError("A preference locator needs a supplier.");
    }
    return [supplier = std::move(supplier)]() -> std::optional<CliResolvedSetting> {
        auto value = supplier();
        // Blank must count as absent here, or the constructor below would throw instead of letting
        // the chain go on. Other text keeps its outer spaces, unlike an option's.
        if (!value || util::isBlank(*value)) {
            return std::nullopt;
        }
        return CliResolvedSetting(std::move(*value), CliSettingSource::PREFERENCE_FILE);
    };
}

CliSettingLocator CliSettingChain::applicationDefault(std::optional<std::string> value) {
    return presentValue(std::move(value), CliSettingSource::APPLICATION_DEFAULT);
}

}  // namespace keldrow::cli::config
