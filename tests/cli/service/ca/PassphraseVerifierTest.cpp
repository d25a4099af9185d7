#include "cli/service/ca/PassphraseVerifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Command.h"
#include "support/FakeRandomSource.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {
namespace {

class FailingRandomSource final : public util::RandomSource {
  public:
    void fill(std::span<std::uint8_t>) const override { throw util::StateError("no entropy"); }
};

TEST(PassphraseVerifierTest, PythonsPbkdf2ReproducesTheVerifier) {
    const testing::FakeRandomSource random({0xfb, 0xff, 0x00, 0x3e});
    // Beyond US-ASCII the passphrase enters as its UTF-8 bytes.
    const util::SecretString passphrase("gr\xC3\xBCn & \xF0\x9F\x8C\xB2 forest");
    const std::string verifier = PassphraseVerifier(random).encode(passphrase);
    EXPECT_EQ(random.drawn(), 16u);
    ASSERT_EQ(verifier.size(), 90u);
    EXPECT_EQ(verifier.rfind("pbkdf2-sha256$210000$", 0), 0u);
    EXPECT_EQ(verifier.substr(21, 24), "+/8APgQFBgcICQoLDA0ODw==");

    const std::string script =
        "import base64, hashlib, sys\n"
        "scheme, rounds, salt, key = sys.argv[2].split('$')\n"
        "derived = hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode('utf-8'), base64.b64decode(salt), "
        "int(rounds))\n"
        "print(base64.b64encode(derived).decode() == key and len(derived) == 32)\n";
    const testing::CommandResult result =
        testing::runCommand({"/usr/bin/python3", "-c", script, passphrase.reveal(), verifier});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "True\n");
}

TEST(PassphraseVerifierTest, FreshSaltsMakeEachVerifierDifferentButEachMatches) {
    const PassphraseVerifier verifier;
    const util::SecretString passphrase("correct horse");
    const std::string first = verifier.encode(passphrase);
    const std::string second = verifier.encode(passphrase);
    EXPECT_NE(first, second);
    EXPECT_EQ(second.size(), 90u);
    EXPECT_TRUE(PassphraseVerifier::matches(passphrase, first));
    EXPECT_TRUE(PassphraseVerifier::matches(passphrase, second));
    EXPECT_FALSE(PassphraseVerifier::matches(util::SecretString("correct horsE"), first));
    EXPECT_FALSE(PassphraseVerifier::matches(util::SecretString(), first));

    const std::string tail = first.substr(21);
    for (const std::string& malformed : {
             std::string(""),
             "pbkdf2-sha1$210000$" + tail,
             "pbkdf2-sha256$0210000$" + tail,
             "pbkdf2-sha256$0$" + tail,
             "pbkdf2-sha256$99999999999$" + tail,
             "pbkdf2-sha256$210000$" + tail + "$",
             "pbkdf2-sha256$210000$" + tail.substr(1),
             "pbkdf2-sha256$210000$" + tail.substr(0, 24) + "$" + std::string(44, '*'),
         }) {
        SCOPED_TRACE(malformed);
        EXPECT_FALSE(PassphraseVerifier::matches(passphrase, malformed));
    }
}

TEST(PassphraseVerifierTest, ARandomSourceFailureIsTheDerivationFailure) {
    const FailingRandomSource random;
    try {
        PassphraseVerifier(random).encode(util::SecretString("whatever it is"));
        FAIL() << "no failure";
    } catch (const util::StateError& e) {
        EXPECT_STREQ(e.what(), "Unable to derive passphrase verifier");
        EXPECT_NE(util::causeOf(e), nullptr);
    }
}

}  // namespace
}  // namespace keldrow::cli::service::ca
