/*
 * Checks how a setting is picked from an ordered list of links. Each link may yield a text;
 * locate() takes the first usable one and returns it trimmed, together with the source it came
 * from, and an empty result means that no link had one. A counting lambda shows which links were
 * asked. The same trimming rule is then tested alone through present(), and the result type is
 * shown to refuse a blank value.
 */
#include "cli/config/CliSettingChain.h"

#include <gtest/gtest.h>

namespace keldrow::cli::config {
namespace {

TEST(CliSettingChainTest, TheFirstLinkThatAnswersWinsAndLaterLinksAreNotAsked) {
    int asked = 0;
    const auto counting = CliSettingChain::preference([&asked]() -> std::optional<std::string> {
        ++asked;
        return "https://stored.example:443";
    });

    // The counter is shared by both chains of this test, so it must still be 0 after the first and
    // be exactly 1 after the second, where two spaces count as no value.
    const auto given = CliSettingChain::of({CliSettingChain::commandLine(" https://given.example "), counting,
                                            CliSettingChain::applicationDefault("https://default.example")})
                           .locate();
    EXPECT_EQ(given, CliResolvedSetting("https://given.example", CliSettingSource::COMMAND_LINE));
    EXPECT_EQ(asked, 0);

    const auto stored = CliSettingChain::of({CliSettingChain::commandLine("  "), counting,
                                             CliSettingChain::applicationDefault("https://default.example")})
                            .locate();
    EXPECT_EQ(stored, CliResolvedSetting("https://stored.example:443", CliSettingSource::PREFERENCE_FILE));
    EXPECT_EQ(asked, 1);
}

TEST(CliSettingChainTest, LinksWithoutAValueLetTheChainGoOn) {
    const auto none = CliSettingChain::preference([] { return std::optional<std::string>(); });
    EXPECT_EQ(CliSettingChain::of({CliSettingChain::commandLine(std::nullopt), none,
                                   CliSettingChain::applicationDefault(" default ")})
                  .locate(),
              CliResolvedSetting("default", CliSettingSource::APPLICATION_DEFAULT));
    EXPECT_EQ(CliSettingChain::of(
                  {CliSettingChain::commandLine(""), none, CliSettingChain::applicationDefault("\t\n")})
                  .locate(),
              std::nullopt);
    EXPECT_EQ(CliSettingChain::of({}).locate(), std::nullopt);
}

TEST(CliSettingChainTest, AMissingLocatorIsRefused) {
    // The throw has to come from of() itself, since locate() is not called, and it comes although
    // the first link would have answered.
    EXPECT_THROW(CliSettingChain::of({CliSettingChain::commandLine("x"), CliSettingLocator()}),
                 util::NullArgumentError);
}

TEST(CliSettingChainTest, PresentTextsAreTrimmedAndBlankOnesAreAbsent) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> present;
    };
    // Leading control characters go like spaces, so "\x01team\x7f" loses its \x01, but \x7f is not
    // trimmed and stays.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {"", std::nullopt}, {" \t\r\n", std::nullopt},
        {"\u2003", std::nullopt},  // Unicode white space is blank too
        {"\x01\x02", std::nullopt},   {" Acme ", "Acme"}, {"\x01team\x7f", "team\x7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<absent>"));
        EXPECT_EQ(CliSettingChain::present(c.text), c.present);
    }
}

TEST(CliResolvedSettingTest, AResolvedValueIsNeverBlank) {
    EXPECT_THROW(CliResolvedSetting(" ", CliSettingSource::COMMAND_LINE), util::ArgumentError);
    const CliResolvedSetting setting("acme", CliSettingSource::PREFERENCE_FILE);
    EXPECT_EQ(setting.value(), "acme");
    EXPECT_EQ(setting.source(), CliSettingSource::PREFERENCE_FILE);
}

}  // namespace
}  // namespace keldrow::cli::config
