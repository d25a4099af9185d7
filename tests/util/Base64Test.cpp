/*
 * Pins down both Base64 alphabets by fixed examples, by texts that must be refused and by round
 * trips. The decoders are lenient about missing padding but strict about everything else, so each
 * accepted byte string has few spellings, and the encoders are checked against them.
 */
#include "util/Base64.h"

#include <gtest/gtest.h>

#include "util/Errors.h"

namespace keldrow::util {
namespace {

TEST(Base64Test, DecodesTheStandardAlphabetWithOrWithoutPadding) {
    struct Case {
        std::string text, bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zg", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAEC", std::string("\0\1\2", 3)},
    };
    // For example +/+/ is 62, 63, 62, 63 in six-bit groups, which regroup into the bytes fb ff bf.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeBase64(c.text), c.bytes);
    }
    EXPECT_EQ(decodeBase64Url("-_-_"), "\xfb\xff\xbf");
}

TEST(Base64Test, RefusesWhatIsNotStandardBase64) {
    // Zh== is refused because h is 33, binary 100001, and its low four bits lie beyond the one
    // decoded byte and must be zero. A lone Z holds six bits, less than a byte.
    for (const std::string text : {"Zm9v YmFy", "Zm9v\n", "-_8=", "Z", "Zm9vY",
                                   "Zh==", "Zg=", "Zg===", "Zg==Zg==", "Zm9v=", "Zm8=x"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeBase64(text), ArgumentError);
    }
    for (const std::string text : {"+/+/", "ab.c", "Zh", "Z"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeBase64Url(text), ArgumentError);
    }
}

TEST(Base64Test, UrlEncodingRoundTripsWithoutPadding) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    // Sizes 0 to 7 cover each remainder modulo 3; size 7 takes the bytes 243 to 249.
    for (std::size_t size = 0; size < 8; ++size) {
        const std::string bytes = all.substr(250 - size, size);
        const std::string text = encodeBase64Url(bytes);
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
        EXPECT_EQ(decodeBase64Url(text), bytes);
    }
    EXPECT_EQ(encodeBase64Url("hello"), "aGVsbG8");
    EXPECT_EQ(decodeBase64Url(encodeBase64Url(all)), all);
}

TEST(Base64Test, StandardEncodingIsPaddedToWholeGroups) {
    EXPECT_EQ(encodeBase64(""), "");
    EXPECT_EQ(encodeBase64("f"), "Zg==");
    EXPECT_EQ(encodeBase64("fo"), "Zm8=");
    EXPECT_EQ(encodeBase64("foo"), "Zm9v");
    EXPECT_EQ(encodeBase64("\xfb\xff\xbf"), "+/+/");
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    // 256 is 85 groups of three and one byte over, so this round trip includes padding.
    EXPECT_EQ(decodeBase64(encodeBase64(all)), all);
}

}  // namespace
}  // namespace keldrow::util
