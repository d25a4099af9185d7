#include "util/Base64.h"

#include <gtest/gtest.h>

namespace keldrow::util {
namespace {

TEST(Base64Test, DecodesWithOrWithoutPadding) {
    EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
    EXPECT_EQ(decodeBase64("aGVsbG8"), "hello");
    EXPECT_EQ(decodeBase64("aGk="), "hi");
    EXPECT_EQ(decodeBase64(""), "");
    EXPECT_EQ(decodeBase64("+/+/"), std::string("\xfb\xff\xbf", 3));
    EXPECT_EQ(decodeBase64Url("-_-_"), std::string("\xfb\xff\xbf", 3));
}

TEST(Base64Test, RefusesForeignCharactersAndBadPadding) {
    for (const auto* text :
         {"aGVsbG8 ", "aGV\nsbG8", "a", "aGVsb", "aGk==", "aG=k", "aGk===", "====", "-_-_"}) {
        EXPECT_FALSE(decodeBase64(text)) << text;
    }
    EXPECT_FALSE(decodeBase64Url("+/+/"));
    EXPECT_FALSE(decodeBase64Url("ab.c"));
}

TEST(Base64Test, UrlEncodingRoundTripsWithoutPadding) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    for (std::size_t size = 0; size < 8; ++size) {
        const std::string bytes = all.substr(250 - size, size);
        const std::string text = encodeBase64Url(bytes);
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
        EXPECT_EQ(decodeBase64Url(text), bytes);
    }
    EXPECT_EQ(encodeBase64Url("hello"), "aGVsbG8");
    EXPECT_EQ(decodeBase64Url(encodeBase64Url(all)), all);
}

}  // namespace
}  // namespace keldrow::util
