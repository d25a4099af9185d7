#include "cert/api/contract/leaf/LeafSan.h"

#include <gtest/gtest.h>

namespace keldrow::cert::api::contract::leaf {
namespace {

TEST(LeafSanTest, FromCodeTrimsAndUpperCases) {
    const std::vector<std::pair<std::string, LeafSanType>> accepted = {{" dns ", LeafSanType::DNS},
                                                                       {"Ip", LeafSanType::IP},
                                                                       {"DNS", LeafSanType::DNS},
                                                                       {"\tip\n", LeafSanType::IP}};
    for (const auto& [code, type] : accepted) {
        SCOPED_TRACE(code);
        EXPECT_EQ(leafSanTypeFromCode(code), type);
    }
    const std::vector<std::pair<std::optional<std::string>, std::string>> refused = {
        {std::nullopt, "SAN type is required"}, {"", "SAN type is required"},
        {"   ", "SAN type is required"},        {"URI", "SAN type must be DNS or IP"},
        {"DNS1", "SAN type must be DNS or IP"}, {"D NS", "SAN type must be DNS or IP"},
    };
    for (const auto& [code, message] : refused) {
        SCOPED_TRACE(code.value_or("<absent>"));
        try {
            leafSanTypeFromCode(code);
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), message);
            EXPECT_EQ(util::causeOf(e) != nullptr, message == "SAN type must be DNS or IP");
        }
    }
}

TEST(LeafSanTest, FromTextKeepsTheValueUntrimmed) {
    const LeafSan san = LeafSan::fromText("ip", " 10.0.0.1 ");
    EXPECT_EQ(san, (LeafSan{LeafSanType::IP, " 10.0.0.1 "}));
    EXPECT_EQ(util::toText(san), "LeafSan[type=IP, value= 10.0.0.1 ]");
    try {
        LeafSan::fromText("uri", "x");
        ADD_FAILURE() << "accepted";
    } catch (const util::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "SAN type must be DNS or IP");
    }
}

}  // namespace
}  // namespace keldrow::cert::api::contract::leaf
