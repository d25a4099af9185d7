#include "cli/command/tls/TlsTofuCommand.h"

#include "cli/command/tls/TlsCommandFixture.h"
#include "client/tls/certificate/CertificateFingerprint.h"
#include "client/tls/discovery/CertificateDiscovery.h"
#include "support/LogCapture.h"
#include "support/LoopbackTlsServer.h"

namespace keldrow::cli::command::tls {
namespace {

using namespace std::chrono_literals;
using client::tls::origin::TlsOrigin;
using client::tls::profile::TlsTrustMode;
using client::tls::profile::TlsTrustProfile;
using keldrow::testing::LoopbackTlsServer;

constexpr auto refusalNext =
    "keldrow tls show, or correct the HTTPS origin and run keldrow tls tofu --origin <https-origin>.";

class TlsTofuCommandTest : public testing::TlsCommandFixture {
  protected:
    std::string discoveryLines() const {
        return "TLS certificate discovered\n" + row("origin", origin) + row("subject", "CN=localhost") +
               row("sha256", pin);
    }

    const keldrow::testing::TlsIdentity identity = keldrow::testing::issueIdentity({});
    LoopbackTlsServer server{identity};
    const std::string origin = server.origin();
    const std::string pin = client::tls::certificate::CertificateFingerprint::sha256(identity.certificate);
};

TEST_F(TlsTofuCommandTest, WithoutAFingerprintItShowsTheCertificateAndTheCommandThatApprovesIt) {
    for (const std::vector<std::string>& fingerprint :
         std::vector<std::vector<std::string>>{{}, {"--fingerprint", ""}, {"--fingerprint", "  "}}) {
        SCOPED_TRACE(fingerprint.size());
        std::vector<std::string> arguments = {"tls", "tofu", "--origin", origin};
        arguments.insert(arguments.end(), fingerprint.begin(), fingerprint.end());
        const auto result = run(arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out,
                  discoveryLines() +
                      "No trust profile was saved. Re-run with --fingerprint <sha256> to approve this "
                      "exact certificate.\n" +
                      next("keldrow tls tofu --origin " + origin + " --fingerprint " + pin));
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(configExists());
    }
}

TEST_F(TlsTofuCommandTest, TheApprovedFingerprintIsStoredInItsPinForm) {
    std::string typed;
    for (std::size_t i = 0; i < pin.size(); i += 2) {
        typed += (typed.empty() ? "" : ":") + util::toLowerCase(pin.substr(i, 2));
    }
    const auto result = run({"tls", "tofu", "--origin", origin, "--fingerprint", typed});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              discoveryLines() + "TOFU trust profile saved\n" + next("keldrow tls show --origin " + origin));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(store().findTlsProfile(TlsOrigin::normalize(origin)),
              TlsTrustProfile::tofu(TlsOrigin::normalize(origin), pin));
}

TEST_F(TlsTofuCommandTest, ARefusalAfterDiscoveryLeavesTheCertificateOnScreenAndStoresNothing) {
    const keldrow::testing::LogCapture log("keldrow.cli.command.tls.TlsTofuCommand");
    const std::string other =
        client::tls::certificate::CertificateFingerprint::sha256(keldrow::testing::makeCertificate());
    const auto result = run({"tls", "tofu", "--origin", origin, "--fingerprint", other});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, discoveryLines() + next(refusalNext));
    EXPECT_EQ(result.err, "The supplied fingerprint does not match the freshly discovered certificate.\n");
    EXPECT_FALSE(configExists());
    EXPECT_EQ(deniedLines(log.text()),
              "warning TLS TOFU command denied: reason=The supplied fingerprint does not match the freshly "
              "discovered "
              "certificate.\n");
}

TEST_F(TlsTofuCommandTest, AnOriginWithAnyStoredProfileIsNotEnrolledAgain) {
    // A base URL given on the command line leaves a system-trust connection.
    store().putScope(TlsOrigin::normalize(origin), "payments", std::nullopt, config::CliConnectionStore::Activation::ALWAYS);
    const std::string before = configText();
    const auto result = run({"tls", "tofu", "--origin", origin, "--fingerprint", pin});
    EXPECT_EQ(result.out, discoveryLines() + next(refusalNext));
    EXPECT_EQ(result.err, "A TLS profile already exists for this origin; use explicit replacement.\n");
    EXPECT_EQ(configText(), before);
}

TEST_F(TlsTofuCommandTest, RefusalsOfTheOriginAndOfDiscovery) {
    LoopbackTlsServer silent(identity, LoopbackTlsServer::Mode::SILENT);
    struct Case {
        std::string origin;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "TLS origin is required."},
        {"http://127.0.0.1:" + std::to_string(server.port()), "TLS discovery requires an HTTPS origin."},
        {origin + "/api", "TLS origin must not contain a request path."},
        {"ftp://files.example", "TLS origin must use http or https."},
        {silent.origin(), "TLS discovery did not receive a server certificate."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        const keldrow::testing::LogCapture log("keldrow.cli.command.tls.TlsTofuCommand");
        const auto result = run({"tls", "tofu", "--origin", c.origin}, [](CliServices& services) {
            services.bind<client::tls::discovery::CertificateDiscovery>([](CliServices&) {
                return std::make_unique<client::tls::discovery::CertificateDiscovery>(200ms);
            });
        });
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, next(refusalNext));
        EXPECT_EQ(result.err, c.message + "\n");
        EXPECT_EQ(deniedLines(log.text()), "warning TLS TOFU command denied: reason=" + c.message + "\n");
        EXPECT_FALSE(configExists());
    }
}

TEST_F(TlsTofuCommandTest, AnUnreadableConnectionFileIsARefusalToo) {
    keldrow::testing::writeFile(configPath(), "{ not json");
    const auto result = run({"tls", "tofu", "--origin", origin, "--fingerprint", pin});
    EXPECT_EQ(result.out, discoveryLines() + next(refusalNext));
    EXPECT_NE(result.err, "");
    EXPECT_EQ(result.err.find("correlationId"), std::string::npos) << result.err;
    EXPECT_EQ(configText(), "{ not json");
}

}  // namespace
}  // namespace keldrow::cli::command::tls
