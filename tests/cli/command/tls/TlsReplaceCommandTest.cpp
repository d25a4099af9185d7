/*
 * Checks that `tls replace` swaps a stored trust profile for a pin on the certificate the server
 * presents now. A local TLS server plays the backend, and the expected fingerprint is computed
 * from the certificate it was given. The command prints what it discovered first and then either
 * stores the pin or refuses. A refusal shows on the console, in the error text and in the log, and
 * leaves the connection file as it was.
 */
#include "cli/command/tls/TlsReplaceCommand.h"

#include "cli/command/tls/TlsCommandFixture.h"
#include "client/tls/certificate/CertificateFingerprint.h"
#include "support/LogCapture.h"
#include "support/LoopbackTlsServer.h"

namespace keldrow::cli::command::tls {
namespace {

using client::tls::origin::TlsOrigin;
using client::tls::profile::TlsTrustMode;
using client::tls::profile::TlsTrustProfile;

// The same advice is expected after each kind of refusal; the reason itself goes to the error
// stream.
constexpr auto refusalNext = "inspect the current state with keldrow tls show; do not weaken TLS trust.";

// Members depend on each other in declaration order: the server needs the identity, the origin
// needs the running server, and the pin needs the identity's certificate. Reordering them would
// use a member before it is built.
class TlsReplaceCommandTest : public testing::TlsCommandFixture {
  protected:
    // These rows are expected on success and on refusal alike, since discovery comes before the
    // decision.
    std::string discoveryLines() const {
        return "Discovered replacement certificate\n" + row("origin", origin) + row("sha256", pin);
    }

    const keldrow::testing::TlsIdentity identity = keldrow::testing::issueIdentity({});
    keldrow::testing::LoopbackTlsServer server{identity};
    const std::string origin = server.origin("localhost");
    const TlsOrigin tlsOrigin = TlsOrigin::normalize(origin);
    const std::string pin = client::tls::certificate::CertificateFingerprint::sha256(identity.certificate);
};

TEST_F(TlsReplaceCommandTest, AnyStoredProfileBecomesThePinAndTheScopeStays) {
    // One profile of each trust mode, because replace must accept any existing profile and not
    // only an earlier pin.
    const std::vector<TlsTrustProfile> stored = {
        TlsTrustProfile::system(tlsOrigin),
        TlsTrustProfile::tofu(tlsOrigin, std::string(64, 'A')),
        TlsTrustProfile::trustStore(tlsOrigin, "/etc/keldrow/ca.pem"),
    };
    for (const auto& existing : stored) {
        SCOPED_TRACE(existing.toString());
        // Both are written again in each round, since the round before has left a TOFU pin behind.
        store().putScope(tlsOrigin, "payments", "staging", config::CliConnectionStore::Activation::ALWAYS);
        store().putTlsProfile(existing);
        // The fingerprint is typed in lower case, yet the stored pin must equal the form sha256()
        // returns.
        const auto result =
            run({"tls", "replace", "--origin", origin, "--fingerprint", util::toLowerCase(pin)});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, discoveryLines() + "TOFU trust profile replaced\n" +
                                  next("keldrow tls show --origin " + origin));
        EXPECT_EQ(result.err, "");
        const auto connection = store().find(tlsOrigin);
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->tlsTrustMode(), TlsTrustMode::TOFU);
        EXPECT_EQ(connection->pinnedCertificateSha256(), pin);
        // Matters in the trust store round: the old path must not linger beside the new pin.
        EXPECT_EQ(connection->trustStorePath(), std::nullopt);
        EXPECT_EQ(connection->teamCode(), "payments");
        EXPECT_EQ(connection->environment(), "staging");
    }
}

TEST_F(TlsReplaceCommandTest, RefusalsComeAfterTheDiscoveryRows) {
    // A well-formed fingerprint of some other certificate, so this case fails on the comparison
    // and not on the format.
    const std::string other =
        client::tls::certificate::CertificateFingerprint::sha256(keldrow::testing::makeCertificate());
    struct Case {
        std::string name;
        bool stored;
        std::string fingerprint;
        std::string message;
    };
    // The first case supplies the right fingerprint, so only the missing profile can be the reason
    // for the refusal. The malformed one loses its first two characters and is therefore
    // incomplete, and a blank one gets a message of its own.
    const std::vector<Case> cases = {
        {"nothing stored", false, pin, "No existing TLS profile exists for this origin to replace."},
        {"another certificate", true, other,
         "The supplied fingerprint does not match the freshly discovered certificate."},
        {"malformed", true, pin.substr(2),
         "TOFU fingerprint must be a complete SHA-256 hexadecimal fingerprint."},
        {"blank", true, " ", "TOFU trust requires an approved SHA-256 certificate fingerprint."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before has stored. Removing a file that does not exist is no error
        // for std::filesystem::remove.
        std::filesystem::remove(configPath());
        if (c.stored) {
            store().putTlsProfile(TlsTrustProfile::system(tlsOrigin));
        }
        // An empty text stands for "no file", both here and in the comparison at the end of the
        // round.
        const std::string before = c.stored ? configText() : "";
        // Created inside the loop, so the log of one case cannot satisfy the check of the next.
        const keldrow::testing::LogCapture log("keldrow.cli.command.tls.TlsReplaceCommand");
        const auto result = run({"tls", "replace", "--origin", origin, "--fingerprint", c.fingerprint});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, discoveryLines() + next(refusalNext));
        EXPECT_EQ(result.err, c.message + "\n");
        // Equality on the filtered lines demands exactly one refusal entry, carrying the same
        // reason the user sees.
        EXPECT_EQ(deniedLines(log.text()),
                  "warning TLS profile replacement denied: reason=" + c.message + "\n");
        EXPECT_EQ(configExists() ? configText() : "", before);
    }
}

}  // namespace
}  // namespace keldrow::cli::command::tls
