/*
 * Covers the three ways a PKCS#12 password is handled: generated, checked for length, and typed by
 * the user. A fake random source makes the generated text predictable, and a scripted console
 * stands in for the terminal and records its prompts. The length rule is tested on its own and
 * again through the prompt, where its order relative to the confirmation matters.
 */
#include "cli/service/leaf/LeafPkcs12Password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FakeRandomSource.h"
#include "util/Errors.h"

namespace keldrow::cli::service::leaf {
namespace {

using testing::FakeRandomSource;

TEST(LeafPkcs12PasswordTest, GeneratesThirtyTwoUrlSafeCharactersFromTwentyFourRandomBytes) {
    // Bytes that give the two characters where URL-safe Base64 differs, then the counter.
    const FakeRandomSource random({0xFB, 0xFF, 0xBF});
    const util::SecretString password = LeafPkcs12Password::generate(random);
    EXPECT_EQ(random.drawn(), 24U);
    EXPECT_EQ(password.reveal(), "-_-_AwQFBgcICQoLDA0ODxAREhMUFRYX");

    // The text from the default source is unknown, so length and alphabet are checked, then that a
    // second password differs.
    const util::SecretString real = LeafPkcs12Password::generate();
    ASSERT_EQ(real.size(), 32U);
    EXPECT_EQ(
        real.reveal().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_NE(LeafPkcs12Password::generate().reveal(), real.reveal());
}

TEST(LeafPkcs12PasswordTest, TheMinimumIsTwelveUtf16Units) {
    // A character beyond U+FFFF takes two UTF-16 units: five emoji and an "a" make 11 units in 21
    // bytes and are refused. The "a" needs its own literal, as \x80a would be read as one longer
    // escape.
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false},
        {"12345678901", false},
        {"123456789012", true},
        {std::string(11, ' '), false},
        {"\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC",
         false},  // 11 x ü
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         true},  // 6 emoji: 12 units in 24 bytes
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "a",
         false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        if (valid) {
            EXPECT_NO_THROW(LeafPkcs12Password::validate(util::SecretString(text)));
        } else {
            try {
                LeafPkcs12Password::validate(util::SecretString(text));
                ADD_FAILURE() << "accepted";
            } catch (const util::ArgumentError& failure) {
                EXPECT_STREQ(failure.what(), "PKCS#12 password must contain at least 12 characters");
            }
        }
    }
}

// Answers by the number of prompts so far; a third prompt makes at() throw and fails the test.
struct Console {
    std::vector<std::string> answers;
    std::vector<std::string> prompts;
    util::SecretString operator()(std::string_view prompt) {
        prompts.emplace_back(prompt);
        std::string answer = answers.at(prompts.size() - 1);
        return util::SecretString(std::move(answer));
    }
};

TEST(LeafPkcs12PasswordTest, APromptedPasswordIsTypedTwiceAndBothAnswersAreReadBeforeAnyCheck) {
    // The third text is the expected failure, empty for success. "short" with "other" is wrong in
    // both ways and reports the length, so length is checked before equality. Equality is exact: a
    // changed case or a trailing space counts as a mismatch.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"correct horse battery", "correct horse battery", ""},
        {"correct horse battery", "correct horse batterY", "PKCS#12 password confirmation does not match"},
        {"correct horse battery", "correct horse battery ", "PKCS#12 password confirmation does not match"},
        {"short", "short", "PKCS#12 password must contain at least 12 characters"},
        {"short", "other", "PKCS#12 password must contain at least 12 characters"},
    };
    for (const auto& [password, confirmation, failure] : cases) {
        SCOPED_TRACE(password + " / " + confirmation);
        Console console{{password, confirmation}, {}};
        try {
            const util::SecretString typed =
                LeafPkcs12Password::prompt([&](std::string_view prompt) { return console(prompt); });
            EXPECT_EQ(failure, "");
            EXPECT_EQ(typed.reveal(), password);
        } catch (const util::ArgumentError& refused) {
            EXPECT_EQ(refused.what(), failure);
        }
        // Checked after success and refusal alike: even a password that is too short is followed
        // by the confirmation prompt.
        EXPECT_EQ(console.prompts, (std::vector<std::string>{"PKCS#12 password (at least 12 characters): ",
                                                             "Confirm PKCS#12 password: "}));
    }
}

}  // namespace
}  // namespace keldrow::cli::service::leaf
