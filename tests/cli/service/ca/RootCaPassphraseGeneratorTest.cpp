#include "cli/service/ca/RootCaPassphraseGenerator.h"

#include <gtest/gtest.h>

#include <set>

#include "support/FakeRandomSource.h"

namespace keldrow::cli::service::ca {
namespace {

using testing::FakeRandomSource;

TEST(RootCaPassphraseGeneratorTest, AlphabetLeavesOutLookAlikes) {
    const std::string_view alphabet = RootCaPassphraseGenerator::alphabet;
    EXPECT_EQ(alphabet.size(), 57u);
    EXPECT_EQ(std::set<char>(alphabet.begin(), alphabet.end()).size(), 57u);
    EXPECT_EQ(alphabet.substr(0, 8), "ABCDEFGH");
    EXPECT_EQ(alphabet[8], 'J');
    EXPECT_EQ(alphabet.substr(24, 11), "abcdefghijk");
    EXPECT_EQ(alphabet[35], 'm');
    EXPECT_EQ(alphabet.substr(49), "23456789");
}

TEST(RootCaPassphraseGeneratorTest, MapsBytesBelowTheLimitAndSkipsTheRest) {
    // 0 -> 'A', 56 -> '9', 57 -> 'A' again, 227 -> '9'; 228 and above are skipped.
    std::vector<std::uint8_t> script = {0, 228, 56, 255, 57, 227, 24, 49};
    script.resize(32, 1);  // 'B'
    FakeRandomSource random(script);
    const util::SecretString passphrase = RootCaPassphraseGenerator(random).generate();
    EXPECT_EQ(passphrase.reveal(), "A9A9a2" + std::string(18, 'B'));
    EXPECT_EQ(random.drawn(), 32u);  // one buffer, the bytes left over discarded
}

TEST(RootCaPassphraseGeneratorTest, RefillsTheWholeBufferWhenItRunsOut) {
    // 20 usable bytes in the first buffer, then a second buffer of 32.
    std::vector<std::uint8_t> script(12, 250);
    script.resize(32, 2);   // 'C'
    script.resize(64, 58);  // 'B'
    FakeRandomSource random(script);
    const util::SecretString passphrase = RootCaPassphraseGenerator(random).generate();
    EXPECT_EQ(passphrase.reveal(), std::string(20, 'C') + std::string(4, 'B'));
    EXPECT_EQ(random.drawn(), 64u);
}

TEST(RootCaPassphraseGeneratorTest, SystemSourceGivesPassphrasesFromTheAlphabet) {
    const RootCaPassphraseGenerator generator(util::RandomSource::system());
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const util::SecretString passphrase = generator.generate();
        ASSERT_EQ(passphrase.size(), 24u);
        EXPECT_EQ(passphrase.reveal().find_first_not_of(RootCaPassphraseGenerator::alphabet),
                  std::string::npos)
            << passphrase.reveal();
        EXPECT_EQ(passphrase.reveal().find_first_of("IOl01"), std::string::npos);
        seen.insert(passphrase.reveal());
    }
    EXPECT_EQ(seen.size(), 500u);
}

}  // namespace
}  // namespace keldrow::cli::service::ca
