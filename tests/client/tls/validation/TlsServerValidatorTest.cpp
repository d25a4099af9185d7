/*
 * Runs the validator against real TLS servers on the loopback interface and checks both sides:
 * what the caller is told and what the server saw. Contexts come from the trust factory, either
 * through a PEM file holding an anchor or through a pinned fingerprint. Success means a completed
 * handshake with no application data. Failures share one outer message that names the origin,
 * while the reason is kept in the nested cause.
 */
#include "client/tls/validation/TlsServerValidator.h"

#include <gtest/gtest.h>

#include "cert/x509/CertificateCodec.h"
#include "client/tls/certificate/CertificateFingerprint.h"
#include "client/tls/trust/TlsTrustContextFactory.h"
#include "support/LogCapture.h"
#include "support/LoopbackTlsServer.h"
#include "support/TempDirectory.h"

namespace keldrow::client::tls::validation {
namespace {

using namespace std::chrono_literals;
using keldrow::testing::LoopbackTlsServer;
using origin::TlsOrigin;
using profile::TlsTrustProfile;

// Returns the outermost message alone, or "<validated>" when nothing was thrown, so an unexpected
// success shows up as a plain text difference.
std::string messageOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const TlsTransportException& e) {
        return e.what();
    }
    return "<validated>";
}

// Like messageOf, but with the nested causes included, for tests that need the reason behind the
// common message.
std::string chainOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const TlsTransportException& e) {
        return util::describeChain(e);
    }
    return "<validated>";
}

class TlsServerValidatorTest : public ::testing::Test {
  protected:
    // A context trusting the certificates of a PEM file written for the test.
    trust::TlsTrustContext trustStoreContext(const TlsOrigin& origin, const cert::x509::Certificate& anchor) {
        // The counter gives each anchor its own file, so a second context in the same test does
        // not overwrite the first one's PEM.
        const auto path = directory / ("anchor-" + std::to_string(++files) + ".pem");
        testing::writeFile(path, cert::x509::CertificateCodec::toPem(anchor));
        return factory.create(TlsTrustProfile::trustStore(origin, path));
    }
    trust::TlsTrustContext pinnedContext(const TlsOrigin& origin, const cert::x509::Certificate& pinned) {
        // The fingerprint is the one thing handed over here; the certificate's issuer and names
        // play no part in this profile.
        return factory.create(
            TlsTrustProfile::tofu(origin, certificate::CertificateFingerprint::sha256(pinned)));
    }

    const testing::TempDirectory directory;
    const trust::TlsTrustContextFactory factory;
    // Two unrelated authorities: servers are issued from this one, and the other stands for an
    // anchor or pin that does not match.
    const testing::TlsIdentity ca =
        testing::issueIdentity({.commonName = "Test CA", .subjectAltNames = "", .ca = true});
    const testing::TlsIdentity otherCa =
        testing::issueIdentity({.commonName = "Other CA", .subjectAltNames = "", .ca = true});
    const TlsServerValidator validator{5s};
    int files = 0;
};

TEST_F(TlsServerValidatorTest, TimeOutsOutsideTheSupportedRangeAreRefused) {
    // Zero and negative values are refused by the constructor itself, so no server is needed yet.
    EXPECT_EQ(messageOf([] { TlsServerValidator(0s); }), "TLS server-validation timeout must be positive.");
    EXPECT_EQ(messageOf([] { TlsServerValidator(-1ns); }), "TLS server-validation timeout must be positive.");
    // The server and its context would validate, so the timeout is the one thing left to refuse.
    const LoopbackTlsServer server(testing::issueIdentity({}, &ca));
    const auto origin = TlsOrigin::normalize(server.origin());
    const auto context = trustStoreContext(origin, ca.certificate);
    // Both values are positive and pass the constructor, and validate refuses them. The first is
    // one nanosecond short of a millisecond; the second is one millisecond more than a 32-bit
    // signed count can hold.
    for (const std::chrono::nanoseconds timeout :
         {std::chrono::nanoseconds(999'999ns),
          std::chrono::nanoseconds(std::chrono::milliseconds(INT32_MAX) + 1ms)}) {
        SCOPED_TRACE(timeout.count());
        const TlsServerValidator outOfRange(timeout);
        EXPECT_EQ(messageOf([&] { outOfRange.validate(origin, context); }),
                  "TLS server-validation timeout is outside the supported range.");
    }
}

TEST_F(TlsServerValidatorTest, PlainHttpIsRefusedWithoutAConnection) {
    // A profile requires an HTTPS origin, so the context is made for one and the plain origin is
    // given to validate alone. An attempt to connect would have ended in the general failure
    // message instead.
    const auto context = factory.create(TlsTrustProfile::system(TlsOrigin::normalize("https://127.0.0.1:1")));
    EXPECT_EQ(messageOf([&] { validator.validate(TlsOrigin::normalize("http://127.0.0.1:1"), context); }),
              "TLS server validation requires an HTTPS origin.");
}

TEST_F(TlsServerValidatorTest, ACompletedHandshakeIsFollowedByACloseAndNothingElse) {
    LoopbackTlsServer server(testing::issueIdentity({}, &ca));
    const keldrow::testing::LogCapture log("keldrow.client.tls.validation.TlsServerValidator");
    // The name is used in place of an address so that the server can report which server name the
    // client sent.
    const auto origin = TlsOrigin::normalize(server.origin("localhost"));
    validator.validate(origin, trustStoreContext(origin, ca.certificate));
    // The server handles connections on its own side, so its counters are read after it reports
    // this one.
    ASSERT_TRUE(server.waitForConnections(1));
    EXPECT_EQ(server.completedHandshakes(), 1);
    // Zero bytes after the handshake backs the httpRequestSent=false in the log line.
    EXPECT_EQ(server.applicationBytes(), 0u);
    EXPECT_EQ(server.serverName(), "localhost");
    EXPECT_EQ(log.text(), "info TLS server validation succeeded: origin=" + origin.toString() +
                              " httpRequestSent=false\n");
}

TEST_F(TlsServerValidatorTest, APinStandsForItselfWhateverTheName) {
    const auto identity =
        testing::issueIdentity({.commonName = "elsewhere", .subjectAltNames = "DNS:elsewhere"});
    LoopbackTlsServer server(identity);
    const auto origin = TlsOrigin::normalize(server.origin());
    // The certificate names another host and does not come from the test authority, yet the
    // matching pin is enough.
    validator.validate(origin, pinnedContext(origin, identity.certificate));
    ASSERT_TRUE(server.waitForConnections(1));
    EXPECT_EQ(server.completedHandshakes(), 1);
}

TEST_F(TlsServerValidatorTest, EveryRefusalNamesTheOriginAndKeepsWhyInTheCause) {
    // The context is a function because the origin, including the server's port, is known only
    // once the server for that case is running.
    struct Case {
        std::string name;
        testing::TlsIdentity served;
        std::function<trust::TlsTrustContext(const TlsOrigin&)> context;
        std::string because;
    };
    const auto valid = testing::issueIdentity({}, &ca);
    // Valid from thirty days ago until yesterday, so the pin matches and the dates alone cause the
    // refusal.
    const auto expired = testing::issueIdentity({.notBeforeDays = -30, .notAfterDays = -1});
    const std::vector<Case> cases = {
        {"issuer not in the trust store", valid,
         [&](const TlsOrigin& o) { return trustStoreContext(o, otherCa.certificate); },
         "self-signed certificate in certificate chain"},
        {"another host", testing::issueIdentity({.subjectAltNames = "DNS:other.example"}, &ca),
         [&](const TlsOrigin& o) { return trustStoreContext(o, ca.certificate); }, "IP address mismatch"},
        {"another pin", valid, [&](const TlsOrigin& o) { return pinnedContext(o, otherCa.certificate); },
         "The presented server certificate does not match the approved fingerprint."},
        {"expired pinned certificate", expired,
         [&](const TlsOrigin& o) { return pinnedContext(o, expired.certificate); },
         "The pinned server certificate is expired or not yet valid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackTlsServer server(c.served);
        const auto origin = TlsOrigin::normalize(server.origin());
        // Made outside chainOf, so a failure to build the context is not mistaken for a refusal by
        // the validator.
        const auto context = c.context(origin);
        const std::string chain = chainOf([&] { validator.validate(origin, context); });
        // rfind with position 0 can match at the start alone, so a result of 0 means the chain
        // begins with this text.
        EXPECT_EQ(
            chain.rfind("keldrow::client::tls::TlsTransportException: TLS server validation failed for " +
                            origin.toString() + ". No HTTP request was sent.",
                        0),
            0u)
            << chain;
        EXPECT_NE(chain.find("Caused by: keldrow::client::tls::handshake::TlsHandshakeIoException"),
                  std::string::npos)
            << chain;
        EXPECT_NE(chain.find(c.because), std::string::npos) << chain;
        ASSERT_TRUE(server.waitForConnections(1));
        // The client gave up during the handshake, so the server must not have counted it as
        // complete.
        EXPECT_EQ(server.completedHandshakes(), 0);
    }
}

TEST_F(TlsServerValidatorTest, UnreachableAndSilentServersFailTheSameWay) {
    LoopbackTlsServer silent(testing::issueIdentity({}, &ca), LoopbackTlsServer::Mode::SILENT);
    const auto origin = TlsOrigin::normalize(silent.origin());
    const auto context = trustStoreContext(origin, ca.certificate);
    // A short limit keeps the test quick. The lower bound below shows that the validator really
    // waited for the server, and the upper bound that the limit ended the wait.
    const TlsServerValidator quick(200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { quick.validate(origin, context); }),
              "TLS server validation failed for " + origin.toString() + ". No HTTP request was sent.");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 2s);

    // The .invalid domain is reserved and does not resolve, so this fails at name lookup, before
    // any connection, with the same form of message.
    const auto unknown = TlsOrigin::normalize("https://no-such-host.invalid");
    EXPECT_EQ(messageOf([&] { validator.validate(unknown, context); }),
              "TLS server validation failed for https://no-such-host.invalid:443. No HTTP request was sent.");
}

}  // namespace
}  // namespace keldrow::client::tls::validation
