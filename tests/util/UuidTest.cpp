/*
 * Checks that a Uuid survives the trip through text, that parsing accepts nothing but the full
 * hyphenated form, and that random values carry the right marker bits. A source with fixed bytes
 * makes the random case exact, and the decimal form is tested at both ends of its range.
 */
#include "util/Uuid.h"

#include <gtest/gtest.h>

#include "support/FakeRandomSource.h"
#include "util/Errors.h"

namespace keldrow::util {
namespace {

TEST(UuidTest, ParsesEitherCaseAndWritesLowerCase) {
    const Uuid uuid = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(uuid.toString(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(Uuid::parse(uuid.toString()), uuid);
}

TEST(UuidTest, RefusesAnythingButTheStrictForm) {
    for (const char* text :
         {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
          "0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
          "{0f8fad5b-d9cb-469f-a165-70867728950}", "1-1-1-1-1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Uuid::parse(text), ArgumentError);
    }
}

TEST(UuidTest, RandomIsVersionFour) {
    const Uuid a = Uuid::random();
    const Uuid b = Uuid::random();
    EXPECT_NE(a, b);
    // Index 14 starts the third group and holds the version. Index 19 starts the fourth, whose top
    // two bits must be 10, hence 8, 9, a or b.
    EXPECT_EQ(a.toString()[14], '4');
    EXPECT_NE(std::string("89ab").find(a.toString()[19]), std::string::npos);
}

TEST(UuidTest, RandomTakesItsBytesFromTheSourceAndStampsTheVersion) {
    const testing::FakeRandomSource source(std::vector<std::uint8_t>(16, 0xff));
    // With every bit set, only the stamped places differ from f: 0xff becomes 0x4f for the version
    // and 0xbf for the variant.
    EXPECT_EQ(Uuid::random(source).toString(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(source.drawn(), 16u);
}

TEST(UuidTest, Decimal) {
    EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000").toDecimal(), "0");
    EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-0000000000ff").toDecimal(), "255");
    // This is 2 to the power 128 minus 1, too large for a 64-bit integer.
    EXPECT_EQ(Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff").toDecimal(),
              "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace keldrow::util
