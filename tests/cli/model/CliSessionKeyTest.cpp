#include "cli/model/CliSessionKey.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "util/Errors.h"

namespace keldrow::cli::model {
namespace {

using cert::api::contract::scope::PkiScope;
using client::tls::origin::TlsOrigin;
using client::tls::origin::TlsOriginException;

std::string parseFailure(std::optional<std::string_view> text) {
    try {
        CliSessionKey::parse(text);
    } catch (const util::ArgumentError& e) {
        return e.what();
    }
    return "<parsed>";
}

TEST(CliSessionKeyTest, CanonicalTextJoinsOriginTeamAndEnvironment) {
    const CliSessionKey key(TlsOrigin::normalize("https://PKI.example"), PkiScope(" Team-A ", "PROD"));
    EXPECT_EQ(key.toString(), "https://pki.example:443|team-a|prod");
    const CliSessionKey ipv6(TlsOrigin::normalize("http://[::1]:8080"), PkiScope::defaults());
    EXPECT_EQ(ipv6.toString(), "http://[::1]:8080|default|default");
}

TEST(CliSessionKeyTest, CanonicalTextParsesBackToAnEqualKey) {
    for (const auto* text : {"https://pki.example:443|default|default", "http://127.0.0.1:8080|team.a|prod-1",
                             "http://[::1]:9000|a1|b2", "https://h.example:8443|x_y|z9"}) {
        const CliSessionKey key = CliSessionKey::parse(text);
        EXPECT_EQ(key.toString(), text);
        EXPECT_EQ(CliSessionKey::parse(key.toString()), key);
    }
}

TEST(CliSessionKeyTest, EqualityAndHashCoverOriginAndScope) {
    const CliSessionKey a(TlsOrigin::normalize("https://pki.example"), PkiScope("tm", "e1"));
    const CliSessionKey sameByNormalising(TlsOrigin::normalize("https://pki.example:443/"),
                                          PkiScope("TM", "E1"));
    const CliSessionKey otherEnvironment(TlsOrigin::normalize("https://pki.example"), PkiScope("tm", "e2"));
    const CliSessionKey otherPort(TlsOrigin::normalize("https://pki.example:8443"), PkiScope("tm", "e1"));
    EXPECT_EQ(a, sameByNormalising);
    EXPECT_NE(a, otherEnvironment);
    EXPECT_NE(a, otherPort);
    const std::unordered_set<CliSessionKey> keys{a, sameByNormalising, otherEnvironment, otherPort};
    EXPECT_EQ(keys.size(), 3u);
}

TEST(CliSessionKeyTest, RequiresAScope) {
    try {
        CliSessionKey(TlsOrigin::normalize("https://pki.example"), std::nullopt);
        FAIL() << "built without a scope";
    } catch (const util::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "Session scope is required");
    }
}

TEST(CliSessionKeyTest, ParseRefusesWhatIsNotExactlyCanonical) {
    const std::string pieces = "Session key must contain origin, team, and environment";
    const std::string notCanonical = "Session key is not canonical";
    const struct {
        std::optional<std::string_view> text;
        std::string message;
    } cases[] = {
        {std::nullopt, "Session key is required"},
        {"", pieces},
        {"https://pki.example:443|default", pieces},
        {"https://pki.example:443|default|default|", pieces},  // the trailing "|" makes a fourth piece
        {"https://pki.example:443||default", pieces},
        {"https://pki.example:443|   |default", pieces},  // a blank team would become "default"
        {"https://pki.example:443|default|\t", pieces},
        {"|default|default", pieces},
        {"https://pki.example|default|default", notCanonical},  // the port is written out
        {"https://pki.example:443/|default|default", notCanonical},
        {"https://PKI.example:443|default|default", notCanonical},
        {"https://pki.example:443|Team|default", notCanonical},
        {"https://pki.example:443| team|default", notCanonical},
        {"https://pki.example:443|default|prod ", notCanonical},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseFailure(c.text), c.message) << c.text.value_or("<absent>");
    }
}

TEST(CliSessionKeyTest, ParsePassesTheOriginAndScopeRefusalsUnchanged) {
    EXPECT_THROW(CliSessionKey::parse("http://pki.example:80|default|default"), TlsOriginException);
    EXPECT_EQ(parseFailure("https://pki.example:443|bad..team|default"),
              "team must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]");
    EXPECT_EQ(parseFailure("https://pki.example:443|default|-x"),
              "environment must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]");
}

}  // namespace
}  // namespace keldrow::cli::model
