#include "cert/api/contract/scope/PkiScope.h"

#include <gtest/gtest.h>

namespace keldrow::cert::api::contract::scope {
namespace {

const std::string teamMessage = "team must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]";
const std::string environmentMessage = "environment must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]";

TEST(PkiScopeTest, Normalises) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "default"},
        {"", "default"},
        {" \t ", "default"},
        {" Team-A ", "team-a"},
        {"team_1.prod", "team_1.prod"},
        {"DEFAULT", "default"},
        {"a.b", "a.b"},
        {"ab", "ab"},
        {std::string(64, 'a'), std::string(64, 'a')},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.value_or("<absent>"));
        EXPECT_EQ(PkiScope(input, std::nullopt).team(), expected);
        EXPECT_EQ(PkiScope(std::nullopt, input).environment(), expected);
    }
}

TEST(PkiScopeTest, RefusesWithTheLabelledMessage) {
    for (const std::string& input : std::vector<std::string>{"a", std::string(65, 'a'), "a..b", ".ab", "ab.",
                                                             "_ab", "ab-", "a b", "ä1"}) {
        SCOPED_TRACE(input);
        try {
            PkiScope(input, std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), teamMessage);
        }
        try {
            PkiScope(std::nullopt, input);
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), environmentMessage);
        }
    }
}

TEST(PkiScopeTest, TeamIsCheckedFirst) {
    try {
        PkiScope("a", "b");
        ADD_FAILURE() << "accepted";
    } catch (const util::ArgumentError& e) {
        EXPECT_EQ(e.what(), teamMessage);
    }
}

TEST(PkiScopeTest, EqualityTextAndJson) {
    EXPECT_EQ(PkiScope("DEFAULT", " "), PkiScope::defaults());
    EXPECT_EQ(PkiScope("t1", "prod").toString(), "PkiScope[team=t1, environment=prod]");
    EXPECT_EQ(util::writeJson(PkiScope("t1", "prod")).dump(), R"({"team":"t1","environment":"prod"})");
    EXPECT_EQ(util::readJsonText<PkiScope>(R"({"team":" T1 ","environment":null})"),
              PkiScope("t1", "default"));
    EXPECT_THROW(util::readJsonText<PkiScope>(R"({"team":"a"})"), util::ArgumentError);
    EXPECT_THROW(util::readJsonText<PkiScope>(R"({"team":"t1","extra":"x"})"), util::JsonFormatError);
}

}  // namespace
}  // namespace keldrow::cert::api::contract::scope
