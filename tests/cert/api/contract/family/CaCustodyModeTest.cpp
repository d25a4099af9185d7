/*
 * Checks that custody mode text is read leniently by parseCaCustodyMode but strictly by the
 * enumeration lookup and by JSON, which demand the exact constant name. The lenient path trims,
 * ignores case and falls back to SERVER for absent or blank text.
 */
#include "cert/api/contract/family/CaCustodyMode.h"

#include <gtest/gtest.h>

#include "cert/api/contract/family/PkiFamilyStatus.h"
#include "cert/api/contract/root/ApplicationCaSetupState.h"

namespace keldrow::cert::api::contract::family {
namespace {

TEST(CaCustodyModeTest, ParsesLeniently) {
    const std::vector<std::pair<std::optional<std::string>, CaCustodyMode>> cases = {
        {std::nullopt, CaCustodyMode::SERVER},
        {"", CaCustodyMode::SERVER},
        {" \t  ", CaCustodyMode::SERVER},
        {"server", CaCustodyMode::SERVER},
        {"offline_cli", CaCustodyMode::OFFLINE_CLI},
        {" Offline_Cli\t", CaCustodyMode::OFFLINE_CLI},
        {"OFFLINE_CLI", CaCustodyMode::OFFLINE_CLI},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or("<absent>"));
        EXPECT_EQ(parseCaCustodyMode(text), expected);
    }
}

TEST(CaCustodyModeTest, RefusesOtherNamesWithTheLookupAsCause) {
    // A hyphen does not stand in for the underscore, and a shortened name is not completed. The
    // no-break space before SERVER is not trimmed, unlike the ordinary spaces and tabs accepted
    // above.
    for (const std::string text : {"offline-cli", "OFFLINE", "SERVER X", "\u00a0SERVER"}) {
        SCOPED_TRACE(text);
        try {
            parseCaCustodyMode(text);
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_STREQ(e.what(), "custodyMode must be SERVER or OFFLINE_CLI");
            // The message replaces that of the failed lookup, so the original error must stay
            // reachable as the cause.
            EXPECT_NE(util::causeOf(e), nullptr);
        }
    }
}

TEST(CaCustodyModeTest, FamilyEnumerationsAreLookedUpByExactName) {
    // The number is the constant's position counted from 0, so adding a constant ahead of READY
    // would change it.
    EXPECT_EQ(static_cast<int>(util::enumValueOf<PkiFamilyStatus>("READY")), 2);
    EXPECT_THROW(util::enumValueOf<PkiFamilyStatus>("ready"), util::ArgumentError);
    EXPECT_EQ(util::enumValues<PkiFamilyStatus>().size(), 6u);
    EXPECT_EQ(util::enumName(util::enumValues<root::ApplicationCaSetupState>()[1]),
              "ROOT_KEY_DELIVERY_PENDING");
    // JSON bodies take the exact name only.
    EXPECT_EQ(util::readJsonText<CaCustodyMode>(R"("OFFLINE_CLI")"), CaCustodyMode::OFFLINE_CLI);
    EXPECT_THROW(util::readJsonText<CaCustodyMode>(R"("offline_cli")"), util::JsonFormatError);
}

}  // namespace
}  // namespace keldrow::cert::api::contract::family
