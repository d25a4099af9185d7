/*
 * Checks that `tls forget` removes a stored trust profile without losing other settings of the
 * same origin. Tests put profiles and scopes into the connection file, run the command and read
 * the file back. The outcome depends on what else the connection holds: with a team it stays and
 * returns to system trust, without any scope it disappears. If there is no profile to forget, the
 * command warns and leaves the file alone.
 */
#include "cli/command/tls/TlsForgetCommand.h"

#include "cli/command/tls/TlsCommandFixture.h"

namespace keldrow::cli::command::tls {
namespace {

using client::tls::origin::TlsOrigin;
using client::tls::profile::TlsTrustMode;
using client::tls::profile::TlsTrustProfile;

// The canonical text is spelled out instead of being derived from origin, so the expected output
// also checks that the default port is added.
class TlsForgetCommandTest : public testing::TlsCommandFixture {
  protected:
    const TlsOrigin origin = TlsOrigin::normalize("https://pinned.example");
    const std::string canonical = "https://pinned.example:443";
};

TEST_F(TlsForgetCommandTest, WithoutYesNothingIsReadOrChanged) {
    store().putTlsProfile(TlsTrustProfile::tofu(origin, std::string(64, 'A')));
    // The whole text is compared afterwards, so even a rewrite with the same meaning but different
    // bytes would be noticed.
    const std::string before = configText();
    const auto result = run({"tls", "forget", "--origin", canonical});
    // The missing confirmation is caught as a usage error, before the profile is touched.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("--yes is required"), std::string::npos) << result.err;
    EXPECT_EQ(configText(), before);
}

TEST_F(TlsForgetCommandTest, APinWithoutAScopeGoesWithItsConnection) {
    store().putTlsProfile(TlsTrustProfile::tofu(origin, std::string(64, 'A')));
    // Given without a port, the origin must still find the profile stored under its canonical
    // form.
    const auto result = run({"tls", "forget", "--origin", "https://pinned.example", "--yes"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "TLS trust profile forgotten\n" + row("origin", canonical) +
                              next("keldrow tls tofu --origin " + canonical));
    // The pin was all this connection held, so the entry goes entirely and no active origin may be
    // left pointing at it.
    EXPECT_FALSE(store().find(origin));
    EXPECT_EQ(store().activeOrigin(), std::nullopt);
    // A second command reads the file again and must treat the origin like one that never had a
    // profile.
    EXPECT_EQ(run({"tls", "show", "--origin", canonical}).out,
              "TLS trust profiles\n" + row("origin", canonical) + row("mode", "<unset>") +
                  next("keldrow tls tofu --origin " + canonical));
}

TEST_F(TlsForgetCommandTest, AConnectionWithAScopeFallsBackToSystemTrust) {
    // The scope is what keeps the connection alive here. A team alone is enough, as the
    // environment is left unset.
    store().putScope(origin, "payments", std::nullopt, config::CliConnectionStore::Activation::ALWAYS);
    store().putTlsProfile(TlsTrustProfile::trustStore(origin, "/etc/keldrow/ca.pem"));
    EXPECT_EQ(
        run({"tls", "forget", "--origin", canonical, "--yes"}).out.rfind("TLS trust profile forgotten\n", 0),
        0u);
    const auto connection = store().find(origin);
    ASSERT_TRUE(connection);
    // The trust store path has to go together with the mode, while the team code stays.
    EXPECT_EQ(connection->tlsTrustMode(), TlsTrustMode::SYSTEM);
    EXPECT_EQ(connection->trustStorePath(), std::nullopt);
    EXPECT_EQ(connection->teamCode(), "payments");
}

// The Next line is a command: an IPv6 origin, whose brackets a shell would
// take for a pattern, is one quoted word.
TEST_F(TlsForgetCommandTest, TheNextCommandQuotesAnOriginTheShellWouldExpand) {
    // Only the suggested command quotes the origin; the warning line, which is not meant for a
    // shell, shows it bare.
    EXPECT_EQ(run({"tls", "forget", "--origin", "https://[::1]:8443", "--yes"}).out,
              "No persisted TLS profile exists for https://[::1]:8443\n" +
                  next("keldrow tls tofu --origin 'https://[::1]:8443'"));
}

TEST_F(TlsForgetCommandTest, NothingToForgetIsAWarning) {
    const std::string warning = "No persisted TLS profile exists for " + canonical + "\n" +
                                next("keldrow tls tofu --origin " + canonical);
    // First pass, with no connection file at all: the warning must not create one.
    EXPECT_EQ(run({"tls", "forget", "--origin", canonical, "--yes"}).out, warning);
    EXPECT_FALSE(configExists());
    // Second pass, with a connection that has a scope but no trust profile of its own. That counts
    // as nothing to forget too, and its scope must remain.
    store().putScope(origin, "payments", std::nullopt, config::CliConnectionStore::Activation::ALWAYS);
    const std::string before = configText();
    EXPECT_EQ(run({"tls", "forget", "--origin", canonical, "--yes"}).out, warning);
    EXPECT_EQ(configText(), before);
}

TEST_F(TlsForgetCommandTest, WithEmojiTheWarningCarriesItsPuzzlePiece) {
    // Set before the run and still in force during it, although run clears the captured text
    // first.
    capture_.withEmoji();
    const auto result = run({"tls", "forget", "--origin", canonical, "--yes"});
    // The warning sign comes first, then the puzzle piece, each followed by a blank. Only the
    // beginning is compared, so the Next line is left open.
    EXPECT_EQ(result.out.rfind(
                  "\u26A0\uFE0F \U0001F9E9 No persisted TLS profile exists for " + canonical + "\n", 0),
              0u)
        << result.out;
}

}  // namespace
}  // namespace keldrow::cli::command::tls
