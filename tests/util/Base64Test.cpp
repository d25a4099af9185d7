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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeBase64(c.text), c.bytes);
    }
}

TEST(Base64Test, RefusesWhatIsNotStandardBase64) {
    for (const std::string text : {"Zm9v YmFy", "Zm9v\n", "-_8=", "Z", "Zm9vY",
                                   "Zh==", "Zg=", "Zg===", "Zg==Zg==", "Zm9v=", "Zm8=x"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeBase64(text), ArgumentError);
    }
}

}  // namespace
}  // namespace keldrow::util
