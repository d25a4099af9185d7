/*
 * Checks what `tls show` prints for all stored trust profiles, for one chosen origin and for
 * origins without a profile. Tests fill the connection file through the store or with raw text and
 * compare the console output. Connections over plain HTTP may exist in the same file but are not
 * trust profiles, so they must never show up as one. The title line is printed before the origin
 * is parsed, so it appears even when parsing fails.
 */
#include "cli/command/tls/TlsShowCommand.h"

#include "cli/command/tls/TlsCommandFixture.h"

namespace keldrow::cli::command::tls {
namespace {

using client::tls::origin::TlsOrigin;
using client::tls::profile::TlsTrustProfile;

using TlsShowCommandTest = testing::TlsCommandFixture;

TEST_F(TlsShowCommandTest, WithoutProfilesItSaysSo) {
    const std::string expected = "TLS trust profiles\nNo persisted CLI connections\n" +
                                 next("keldrow tls tofu --origin <https-origin>");
    // A blank --origin has to behave as if the option were absent. The trace shows 0 or 2 extra
    // arguments.
    for (const auto& origin : {std::vector<std::string>{}, std::vector<std::string>{"--origin", " "}}) {
        SCOPED_TRACE(origin.size());
        std::vector<std::string> arguments = {"tls", "show"};
        arguments.insert(arguments.end(), origin.begin(), origin.end());
        // The same text is expected for three states in turn: no file, a file without connections,
        // and a file whose only connection uses plain HTTP.
        EXPECT_EQ(run(arguments).out, expected);
        keldrow::testing::writeFile(configPath(), "{\"activeOrigin\":null,\"connections\":{}}");
        EXPECT_EQ(run(arguments).out, expected);
        // A plain HTTP connection is no trust profile.
        store().putScope(TlsOrigin::normalize("http://localhost:8080"), "team", std::nullopt, config::CliConnectionStore::Activation::ALWAYS);
        EXPECT_EQ(run(arguments).out, expected);
        // The second round must start without a file again, as its first check is about exactly
        // that state.
        std::filesystem::remove(configPath());
    }
}

TEST_F(TlsShowCommandTest, EachProfileIsABlockOfItsRows) {
    const auto pinned = TlsOrigin::normalize("https://pinned.example");
    const auto stored = TlsOrigin::normalize("https://store.example:8443");
    const auto system = TlsOrigin::normalize("https://system.example");
    const std::string pin(64, 'A');
    // One profile per trust mode, since each mode has its own rows: a fingerprint for a pin, a
    // path for a trust store and nothing further for system trust.
    store().putTlsProfile(TlsTrustProfile::tofu(pinned, pin));
    store().putTlsProfile(TlsTrustProfile::trustStore(stored, "/etc/keldrow/ca.pem"));
    store().putTlsProfile(TlsTrustProfile::system(system));

    const auto all = run({"tls", "show"});
    EXPECT_EQ(all.status, 0);
    // Each block ends with an empty line, which is part of the expected text.
    const std::string pinnedBlock =
        row("origin", "https://pinned.example:443") + row("mode", "Tofu") + row("sha256", pin) + "\n";
    const std::string storeBlock = row("origin", "https://store.example:8443") + row("mode", "Trust Store") +
                                   row("trustStorePath", "/etc/keldrow/ca.pem") + "\n";
    const std::string systemBlock =
        row("origin", "https://system.example:443") + row("mode", "System") + "\n";
    // The blocks are searched one by one, so their order in the output is left open.
    for (const auto& block : {pinnedBlock, storeBlock, systemBlock}) {
        EXPECT_NE(all.out.find(block), std::string::npos) << all.out;
    }
    // Title and three blocks must add up to the full length. Together with the searches above this
    // rules out extra rows or a Next line.
    EXPECT_EQ(all.out.size(), std::string("TLS trust profiles\n").size() + pinnedBlock.size() +
                                  storeBlock.size() + systemBlock.size());

    // The upper-case host and the trailing slash are normalised before the lookup, so this matches
    // the profile stored for store.example on port 8443, and only that block is printed.
    EXPECT_EQ(run({"tls", "show", "--origin", "https://STORE.example:8443/"}).out,
              "TLS trust profiles\n" + storeBlock);
}

TEST_F(TlsShowCommandTest, AnOriginWithoutAProfileIsUnset) {
    // Gives the second origin below a real connection, to show that having one is not the same as
    // having a trust profile.
    store().putScope(TlsOrigin::normalize("http://localhost:8080"), "team", std::nullopt, config::CliConnectionStore::Activation::ALWAYS);
    for (const std::string origin : {"https://unknown.example", "http://localhost:8080"}) {
        SCOPED_TRACE(origin);
        const std::string canonical = TlsOrigin::normalize(origin).toString();
        const auto result = run({"tls", "show", "--origin", origin});
        EXPECT_EQ(result.out, "TLS trust profiles\n" + row("origin", canonical) + row("mode", "<unset>") +
                                  next("keldrow tls tofu --origin " + canonical));
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(TlsShowCommandTest, AnInvalidOriginGoesToTheFailureSink) {
    // The ftp scheme is not accepted as an origin. The title is already out by then, and no rows
    // may follow it.
    const auto result = run({"tls", "show", "--origin", "ftp://files.example"});
    EXPECT_EQ(result.out, "TLS trust profiles\n");
    // The error starts with the general failure sentence; what comes after it is not fixed here.
    EXPECT_EQ(result.err.rfind("TLS profile read failed could not be completed safely.", 0), 0u)
        << result.err;
}

}  // namespace
}  // namespace keldrow::cli::command::tls
