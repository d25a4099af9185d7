#include "cli/command/tls/TlsTrustStoreCommand.h"

#include "cert/x509/CertificateCodec.h"
#include "cli/command/tls/TlsCommandFixture.h"
#include "support/LogCapture.h"
#include "support/LoopbackTlsServer.h"

namespace keldrow::cli::command::tls {
namespace {

using client::tls::origin::TlsOrigin;
using client::tls::profile::TlsTrustProfile;

class TlsTrustStoreCommandTest : public testing::TlsCommandFixture {
  protected:
    std::filesystem::path writePem(const std::string& name, const std::string& text) {
        const auto path = directory_ / name;
        keldrow::testing::writeFile(path, text);
        return path;
    }

    const keldrow::testing::TlsIdentity ca =
        keldrow::testing::issueIdentity({.commonName = "Test CA", .subjectAltNames = "", .ca = true});
    keldrow::testing::LoopbackTlsServer server{keldrow::testing::issueIdentity({}, &ca)};
    const std::string origin = server.origin();
    const std::string caPem = cert::x509::CertificateCodec::toPem(ca.certificate);
};

TEST_F(TlsTrustStoreCommandTest, AStoreThatTheServerPassesIsSavedAsAnAbsolutePath) {
    std::filesystem::create_directories(directory_ / "work" / "certs");
    writePem("work/certs/ca.pem", caPem);
    const keldrow::testing::WorkingDirectory inside(directory_ / "work");
    store().putScope(TlsOrigin::normalize(origin), "payments", "staging", config::CliConnectionStore::Activation::ALWAYS);

    const auto result = run({"tls", "trust-store", "--origin", origin, "--path", "./certs/../certs/ca.pem"});
    const std::string stored = (directory_ / "work" / "certs" / "ca.pem").string();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Public PEM trust-store profile saved\n" + row("origin", origin) +
                              row("path", stored) + next("keldrow tls show --origin " + origin));
    EXPECT_EQ(result.err, "");
    const auto connection = store().find(TlsOrigin::normalize(origin));
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->trustStorePath(), std::filesystem::path(stored));
    EXPECT_EQ(connection->teamCode(), "payments");
    ASSERT_TRUE(server.waitForConnections(1));
    EXPECT_EQ(server.completedHandshakes(), 1);
    EXPECT_EQ(server.applicationBytes(), 0u);
}

TEST_F(TlsTrustStoreCommandTest, NothingIsStoredUnlessTheHandshakeSucceeded) {
    const auto otherCa =
        keldrow::testing::issueIdentity({.commonName = "Other CA", .subjectAltNames = "", .ca = true});
    struct Case {
        std::string name;
        std::string path;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"private key",
         writePem("with-key.pem", caPem + "-----BEGIN EC PRIVATE KEY-----\nAA==\n-----END EC PRIVATE "
                                          "KEY-----\n")
             .string(),
         "The PEM trust store must contain public certificates only."},
        {"missing file", (directory_ / "missing.pem").string(),
         "The configured PEM trust store is not a regular file."},
        {"empty file", writePem("empty.pem", "").string(),
         "The PEM trust store contains no public X.509 certificates."},
        {"oversized file", writePem("big.pem", caPem + std::string(1024 * 1024, '\n')).string(),
         "The configured PEM trust store exceeds the supported size limit."},
        {"another CA",
         writePem("other.pem", cert::x509::CertificateCodec::toPem(otherCa.certificate)).string(),
         "TLS server validation failed for " + origin + ". No HTTP request was sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const keldrow::testing::LogCapture log("keldrow.cli.command.tls.TlsTrustStoreCommand");
        const auto result = run({"tls", "trust-store", "--origin", origin, "--path", c.path});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind(
                      "TLS trust-store update failed could not be completed safely. No requested change "
                      "was confirmed.",
                      0),
                  0u)
            << result.err;
        EXPECT_EQ(result.err.find(c.logged), std::string::npos) << "the console shows the generic text only";
        EXPECT_NE(
            log.text().find("error cli operation failed unexpectedly: action=TLS trust-store update failed"),
            std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_FALSE(configExists());
    }
}

TEST_F(TlsTrustStoreCommandTest, TheOriginMustBeHttps) {
    const auto path = writePem("ca.pem", caPem);
    const keldrow::testing::LogCapture log("keldrow.cli.command.tls.TlsTrustStoreCommand");
    const auto result =
        run({"tls", "trust-store", "--origin", "http://localhost:8080", "--path", path.string()});
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("TLS trust-store update failed could not be completed safely."),
              std::string::npos);
    EXPECT_NE(log.text().find("TLS trust profiles require an HTTPS origin."), std::string::npos)
        << log.text();
    EXPECT_FALSE(configExists());
}

}  // namespace
}  // namespace keldrow::cli::command::tls
